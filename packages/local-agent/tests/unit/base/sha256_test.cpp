// SHA-256 against the published test vectors, and at every length around the
// block edges where the padding moves to a second block.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/sha256.hpp"

namespace {

TEST(Sha256, MatchesThePublishedVectors) {
  struct Case {
    std::string input, digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qv::sha256Hex(c.input), c.digest) << "input of " << c.input.size() << " bytes";
}

// Lengths 55, 56 and 64 put the length field at the edge of the first block.
TEST(Sha256, PadsAtTheBlockEdges) {
  struct Case {
    std::size_t length;
    std::string digest;
  };
  const Case cases[] = {
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::sha256Hex(std::string(c.length, 'a')), c.digest) << c.length;
}

}  // namespace
