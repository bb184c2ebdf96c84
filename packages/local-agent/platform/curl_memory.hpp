// curl's memory through per-thread caches of freed blocks: a transfer makes
// some forty small allocations and one of curl's 16 KiB receive buffer, and
// the C library's allocator spent several per cent of an exchange on them.
#pragma once

#include <cstddef>

namespace qv {

// Initialises libcurl, with the caches where they may be used; once, before
// any other curl call. The sanitizer build leaves curl on malloc.
bool initialiseCurl();

// The callbacks curl is given, with the C library's meanings. A block freed
// on another thread joins that thread's cache; a thread's cache goes back to
// malloc when the thread ends.
namespace curl_blocks {
void* allocate(std::size_t size);
void release(void* block);
void* reallocate(void* block, std::size_t size);
void* allocateZeroed(std::size_t count, std::size_t size);
char* duplicate(const char* text);
}  // namespace curl_blocks

}  // namespace qv
