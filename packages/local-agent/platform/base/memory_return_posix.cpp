// glibc keeps freed memory in its arenas; malloc_trim hands back every whole
// free page of each of them. Other C libraries are left to their own rules.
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

}  // namespace qv
