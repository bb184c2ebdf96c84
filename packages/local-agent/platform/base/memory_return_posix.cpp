// glibc keeps freed memory in its arenas; malloc_trim hands back every whole
// free page of each of them, except the free top of a thread's arena. Other
// C libraries are left to their own rules.
#include "platform/base/memory_return.hpp"

#include <cstdlib>  // defines __GLIBC__ where that is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qv {

void returnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void returnThreadFreeMemory() {
#if defined(__GLIBC__)
  // A free of a block this large makes glibc look at the top of the
  // thread's heap and trim it, which malloc_trim does not (it merges free
  // blocks into that top, and trims the main heap's alone). The block is
  // under the mmap threshold, so that it comes from the heap.
  // (volatile: the compiler would drop a malloc whose block nothing uses)
  void* volatile nudge = std::malloc(112 * 1024);
  std::free(nudge);
#endif
}

void keepFreeMemoryReturnable() {
#if defined(__GLIBC__)
  // By default each large block freed raises the mmap and trim thresholds
  // (up to 32 and 64 MiB), after which a thread arena's top keeps megabytes
  // resident that malloc_trim leaves alone. Fixed thresholds keep large
  // blocks mapped on their own and a top over 128 KiB trimmed when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace qv
