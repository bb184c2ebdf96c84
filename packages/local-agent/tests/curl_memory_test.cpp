// The block caches behind curl's memory: what a freed block becomes, and that
// growing, zeroing and copying keep the C library's meanings. The sanitizer
// watches every block's bounds here, as the cache's blocks come from malloc.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/curl_memory.hpp"

namespace {

namespace blocks = qv::curl_blocks;

TEST(CurlMemory, AFreedBlockServesTheNextOfItsClass) {
  void* a = blocks::allocate(40);
  blocks::release(a);
  EXPECT_EQ(blocks::allocate(60), a) << "40 and 60 bytes share a class";
  void* b = blocks::allocate(100);
  EXPECT_NE(b, a);
  // curl's receive buffer of 16 KiB and one byte is kept too.
  void* buffer = blocks::allocate(16385);
  std::memset(buffer, 'x', 16385);
  blocks::release(buffer);
  EXPECT_EQ(blocks::allocate(16385), buffer);
  // Beyond the largest class a block goes back to malloc, and works as one.
  auto* big = static_cast<char*>(blocks::allocate(1 << 20));
  big[(1 << 20) - 1] = 'z';
  blocks::release(big);
  blocks::release(buffer);
  blocks::release(b);
  blocks::release(a);
  blocks::release(nullptr);
}

TEST(CurlMemory, GrowsZeroesAndCopiesAsTheCLibraryDoes) {
  // Growing across classes, small and large, keeps what was written.
  auto* p = static_cast<char*>(blocks::reallocate(nullptr, 10));
  std::string written;
  for (std::size_t size : {10u, 31u, 33u, 1000u, 1100u, 40000u, 100000u}) {
    p = static_cast<char*>(blocks::reallocate(p, size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, written.size()), written) << size;
    written.resize(size, static_cast<char>('a' + size % 26));
    std::memcpy(p, written.data(), size);
  }
  // Shrinking keeps the block.
  EXPECT_EQ(blocks::reallocate(p, 5), p);
  blocks::release(p);

  // A zeroed block is zero even when it is a reused one.
  auto* dirty = static_cast<unsigned char*>(blocks::allocate(64));
  std::memset(dirty, 0xAB, 64);
  blocks::release(dirty);
  auto* clean = static_cast<unsigned char*>(blocks::allocateZeroed(8, 8));
  EXPECT_EQ(std::vector<unsigned char>(clean, clean + 64), std::vector<unsigned char>(64, 0));
  blocks::release(clean);
  EXPECT_EQ(blocks::allocateZeroed(SIZE_MAX / 2, 4), nullptr) << "an overflowing count is refused";

  char* copy = blocks::duplicate("Host: example.test");
  EXPECT_STREQ(copy, "Host: example.test");
  blocks::release(copy);
}

// Blocks made on one thread and freed on another, and a cache that goes back
// to malloc when its thread ends: the sanitizer reports any block lost or
// used after it was freed.
TEST(CurlMemory, BlocksCrossThreadsAndThreadsGiveTheirCachesBack) {
  std::vector<void*> made;
  std::thread maker([&] {
    for (int i = 0; i < 1000; ++i) made.push_back(blocks::allocate(static_cast<std::size_t>(i % 700 + 1)));
  });
  maker.join();
  std::thread freer([&] {
    for (void* b : made) blocks::release(b);
    for (int i = 0; i < 100; ++i) blocks::release(blocks::allocate(200));
  });
  freer.join();
}

}  // namespace
