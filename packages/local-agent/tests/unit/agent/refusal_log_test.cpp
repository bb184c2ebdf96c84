// Refusal lines folded per reason, one a second, with the count folded.
#include <gtest/gtest.h>

#include "agent/refusal_log.hpp"

namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, FoldsRepeatsOfAReasonIntoTheNextLine) {
  qv::RefusalLog log;
  auto t0 = qv::RefusalLog::Clock::time_point() + 1h;
  EXPECT_EQ(log.fold("no token", "/api/proxy", "https://quorvik.app", t0).value_or(""),
            "Refused \"/api/proxy\" from origin \"https://quorvik.app\": no token");
  EXPECT_FALSE(log.fold("no token", "/api/proxy", "", t0 + 500ms));
  EXPECT_FALSE(log.fold("no token", "/api/proxy", "", t0 + 900ms));
  EXPECT_TRUE(log.fold("a wrong token", "/api/proxy", "", t0 + 900ms)) << "each reason has its own second";
  EXPECT_EQ(log.fold("no token", "/api/process/list", "\x1b[2J", t0 + 1s).value_or(""),
            "Refused \"/api/process/list\" from origin \"\\x1b[2J\": no token (and 2 more like it since the last such line)");
}

}  // namespace
