// The kept pairings' file read back as written, damaged files refused whole,
// and the bounds on how many and how long.
#include <gtest/gtest.h>

#include <string>

#include "agent/pairing_file.hpp"

namespace {

qv::KeptPairing kept(std::string id, std::int64_t lastUsedMs) {
  return {std::move(id), "https://quorvik.app", "Chrome \"work\" \xc3\xa9", std::string(64, 'a'), 5, lastUsedMs};
}

TEST(PairingFile, ReadsBackWhatItWrote) {
  std::vector<qv::KeptPairing> pairings = {kept("01", 10), kept("02", 20)};
  auto read = qv::parsePairingFile(qv::pairingFileText(pairings));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& got = (*read)[i];
    const auto& want = pairings[i];
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.origin, want.origin);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.tokenSha256, want.tokenSha256);
    EXPECT_EQ(got.createdMs, want.createdMs);
    EXPECT_EQ(got.lastUsedMs, want.lastUsedMs);
  }
  auto none = qv::parsePairingFile(qv::pairingFileText({}));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

// Every cut of a whole file, and files of another shape, fail rather than
// hand back some of the pairings.
TEST(PairingFile, RefusesDamagedFilesWhole) {
  std::string whole = qv::pairingFileText({kept("01", 10), kept("02", 20)});
  for (std::size_t cut = 0; cut + 1 < whole.size(); ++cut)
    EXPECT_FALSE(qv::parsePairingFile(whole.substr(0, cut))) << "cut at " << cut;
  const char* shapes[] = {
      "[]",
      "{\"version\":1}",
      "{\"pairings\":{},\"version\":2}",
      "{\"pairings\":[],\"version\":1}",
      "{\"pairings\":{\"01\":{\"created\":1,\"lastUsed\":1,\"name\":\"n\",\"origin\":\"o\"}},\"version\":1}",
      "{\"pairings\":{\"01\":{\"created\":\"1\",\"lastUsed\":1,\"name\":\"n\",\"origin\":\"o\",\"tokenSha256\":"
      "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"}},\"version\":1}",
  };
  for (const char* shape : shapes) EXPECT_FALSE(qv::parsePairingFile(shape)) << shape;
  std::string shortHash = "{\"pairings\":{\"01\":{\"created\":1,\"lastUsed\":1,\"name\":\"n\",\"origin\":\"o\","
                          "\"tokenSha256\":\"abc\"}},\"version\":1}";
  EXPECT_FALSE(qv::parsePairingFile(shortHash));
  EXPECT_FALSE(qv::parsePairingFile(whole + "x")) << "nothing may follow";
}

TEST(PairingFile, BoundsDropLapsedThenLeastRecentlyUsed) {
  const std::int64_t now = qv::kPairingLapseMs * 2;
  std::vector<qv::KeptPairing> pairings;
  pairings.push_back(kept("lapsed", now - qv::kPairingLapseMs));
  pairings.push_back(kept("almost", now - qv::kPairingLapseMs + 1));
  for (int i = 0; i < 100; ++i) pairings.push_back(kept(std::string("n").append(std::to_string(i)), now - 1000 + i));
  qv::boundKeptPairings(pairings, now);
  ASSERT_EQ(pairings.size(), 100u);
  for (const auto& p : pairings) {
    EXPECT_NE(p.id, "lapsed");
    EXPECT_NE(p.id, "almost") << "the least recently used goes past a hundred";
  }
}

}  // namespace
