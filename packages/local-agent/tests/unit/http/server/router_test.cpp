// Path cleaning, the router's redirect decision and segment matching.
#include <gtest/gtest.h>

#include "platform/base/percent.hpp"
#include "platform/http/server/router.hpp"

namespace {

// Guards the cleaning rules: dot segments, repeated slashes, the kept trailing
// slash, and a path that climbs above the root.
TEST(Router, CleansPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"api/health", "/api/health"},
      {"/api//health", "/api/health"},
      {"//api///health//", "/api/health/"},
      {"/api/./proxy", "/api/proxy"},
      {"/api/x/../health", "/api/health"},
      {"/../../api", "/api"},
      {"/api/health/.", "/api/health"},
      {"/api/health/..", "/api"},
      {"/api/health/", "/api/health/"},
      {"/.", "/"},
      {"/a/b/../../..", "/"},
      {"/a/.../b", "/a/.../b"},
      {"/%2e/x", "/%2e/x"},  // an encoded dot is no dot segment
  };
  for (auto& [in, want] : cases) EXPECT_EQ(qv::cleanPath(in), want) << in;
}

TEST(Router, KeepsValidEncodingsAndReencodesOthers) {
  EXPECT_EQ(qv::escapedPath("/api/%68ealth"), "/api/%68ealth");
  EXPECT_EQ(qv::escapedPath("/a!b*(c)"), "/a!b*(c)");
  EXPECT_EQ(qv::escapedPath("/a\"b"), "/a%22b");
  EXPECT_EQ(qv::escapedPath("/\xc3\xa9"), "/%C3%A9");
}

// Guards matching on decoded segments: an encoded letter matches, an encoded
// slash stays inside its segment, case and trailing slashes count.
TEST(Router, MatchesDecodedSegments) {
  struct Case {
    std::string path;
    bool match;
  };
  const std::vector<Case> cases = {
      {"/api/health", true},
      {"/api/%68ealth", true},
      {"/%61pi/health", true},
      {"/api%2Fhealth", false},
      {"/api/health/", false},
      {"/API/HEALTH", false},
      {"/api", false},
      {"/api/health/x", false},
      {"/api/healt", false},
      {"/", false},
  };
  for (auto& c : cases) EXPECT_EQ(qv::pathMatches(c.path, "/api/health"), c.match) << c.path;
  EXPECT_TRUE(qv::pathMatches("/api/process/list", "/api/process/list"));
  EXPECT_FALSE(qv::pathMatches("/api/process%2Flist", "/api/process/list"));
  // A "*" segment stands for any one segment that is not empty.
  EXPECT_TRUE(qv::pathMatches("/api/pairings/0a1b", "/api/pairings/*"));
  EXPECT_FALSE(qv::pathMatches("/api/pairings/", "/api/pairings/*"));
  EXPECT_FALSE(qv::pathMatches("/api/pairings", "/api/pairings/*"));
  EXPECT_FALSE(qv::pathMatches("/api/pairings/a/b", "/api/pairings/*"));
}

TEST(Router, ChecksPercentEscapes) {
  EXPECT_TRUE(qv::validPercentEscapes("/a%20b%2f"));
  EXPECT_FALSE(qv::validPercentEscapes("/a%2"));
  EXPECT_FALSE(qv::validPercentEscapes("/a%zz"));
  EXPECT_FALSE(qv::validPercentEscapes("%"));
}

}  // namespace
