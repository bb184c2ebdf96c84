// The replaced global operator new and its deletes: malloc and free beneath,
// so that the sanitizer still sees every block.
#include "failing_allocation.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t failAtLeast = 0;  // 0: nothing fails

void* allocate(std::size_t size) noexcept {
  if (failAtLeast != 0 && size >= failAtLeast) {
    failAtLeast = 0;
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace qvtest {

void failNextAllocationOfAtLeast(std::size_t size) { failAtLeast = size; }

}  // namespace qvtest

void* operator new(std::size_t size) {
  if (void* block = allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
