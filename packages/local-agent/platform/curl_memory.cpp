// curl's memory through per-thread caches of freed blocks.
#include "platform/curl_memory.hpp"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qv {

namespace {

// Every block starts with its class and usable size; 16 bytes keep what
// follows aligned as malloc's own blocks are.
struct alignas(16) Header {
  std::uint32_t sizeClass;
  std::size_t capacity;
};
static_assert(sizeof(Header) == 16);

// Small classes every 32 bytes up to 1 KiB, then powers of two from 2 KiB to
// 32 KiB with 64 bytes to spare, so that curl's buffer of 16 KiB and one byte
// fits the 16 KiB class. Larger blocks go straight to malloc.
constexpr std::size_t kGranule = 32, kSmallLimit = 1024, kSmallClasses = kSmallLimit / kGranule;
constexpr std::size_t kLargeClasses = 5, kSlack = 64;
constexpr std::uint32_t kUncached = kSmallClasses + kLargeClasses;
// Enough for a few hundred transfers' worth of small blocks to come back
// without going through malloc, and up to 512 KiB of each big class: every
// transfer in flight holds a receive buffer, and one of that size from malloc
// makes the C library sort its whole free store.
constexpr std::uint16_t kKeptSmall = 256;
constexpr std::size_t kKeptLargeBytes = 512 * 1024;

std::uint32_t classOf(std::size_t size) {
  if (size <= kSmallLimit) return static_cast<std::uint32_t>(size == 0 ? 0 : (size - 1) / kGranule);
  for (std::uint32_t i = 0; i < kLargeClasses; ++i)
    if (size <= (std::size_t{2048} << i) + kSlack) return static_cast<std::uint32_t>(kSmallClasses + i);
  return kUncached;
}

std::size_t capacityOf(std::uint32_t sizeClass) {
  if (sizeClass < kSmallClasses) return (sizeClass + 1) * kGranule;
  return (std::size_t{2048} << (sizeClass - kSmallClasses)) + kSlack;
}

struct FreeBlock {
  FreeBlock* next;
};

Header* headerOf(void* p) { return static_cast<Header*>(p) - 1; }

// Trivially destructible, so that frees late in a thread's end still find it;
// the drain below empties it first.
struct Cache {
  FreeBlock* lists[kUncached];
  std::uint16_t counts[kUncached];
  bool drainRegistered, ending;
};
thread_local Cache cache{};

struct Drain {
  ~Drain() {
    cache.ending = true;
    for (auto*& list : cache.lists)
      while (FreeBlock* b = list) {
        list = b->next;
        std::free(headerOf(b));
      }
  }
};
thread_local Drain drain;

}  // namespace

namespace curl_blocks {

void* allocate(std::size_t size) {
  std::uint32_t c = classOf(size);
  if (c < kUncached && cache.lists[c]) {
    FreeBlock* b = cache.lists[c];
    cache.lists[c] = b->next;
    --cache.counts[c];
    return b;
  }
  std::size_t capacity = c < kUncached ? capacityOf(c) : size;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + capacity));
  if (!h) return nullptr;
  h->sizeClass = c;
  h->capacity = capacity;
  return h + 1;
}

void release(void* p) {
  if (!p) return;
  Header* h = headerOf(p);
  std::uint32_t c = h->sizeClass;
  if (c < kUncached && !cache.ending) {
    if (!cache.drainRegistered) {
      cache.drainRegistered = true;
      (void)&drain;  // its first use in a thread registers its destructor
    }
    if (cache.counts[c] < (c < kSmallClasses ? kKeptSmall : kKeptLargeBytes / capacityOf(c))) {
      auto* b = static_cast<FreeBlock*>(p);
      b->next = cache.lists[c];
      cache.lists[c] = b;
      ++cache.counts[c];
      return;
    }
  }
  std::free(h);
}

void* reallocate(void* p, std::size_t size) {
  if (!p) return allocate(size);
  Header* h = headerOf(p);
  if (size <= h->capacity) return p;
  void* fresh = allocate(size);
  if (!fresh) return nullptr;
  std::memcpy(fresh, p, h->capacity);
  release(p);
  return fresh;
}

void* allocateZeroed(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = allocate(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}

char* duplicate(const char* text) {
  std::size_t n = std::strlen(text) + 1;
  auto* p = static_cast<char*>(allocate(n));
  if (p) std::memcpy(p, text, n);
  return p;
}

}  // namespace curl_blocks

bool initialiseCurl() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer sees curl's blocks only when they come from malloc.
  return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
#else
  using namespace curl_blocks;
  return curl_global_init_mem(CURL_GLOBAL_DEFAULT, allocate, release, reallocate, duplicate, allocateZeroed) ==
         CURLE_OK;
#endif
}

}  // namespace qv
