// The pending pairings on a clock of the test's own: the bounds on asking,
// the replaced and expired codes, the five tries.
#include <gtest/gtest.h>

#include <string>

#include "agent/pending_pairings.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = qv::PendingPairings::Clock;
using Verdict = qv::PendingPairings::Verdict;

const Clock::time_point t0 = Clock::time_point() + 1h;

std::string origin(int n) { return std::string("http://localhost:").append(std::to_string(3000 + n)); }

TEST(PendingPairings, BoundsAsksPerOriginOnTheConsoleAndInAll) {
  qv::PendingPairings pending;
  EXPECT_EQ(pending.ask(origin(0), "a", "id0", "000000", t0), Clock::duration::zero());
  EXPECT_EQ(pending.ask(origin(1), "b", "x", "111111", t0 + 400ms), 600ms) << "one console line a second";
  EXPECT_EQ(pending.ask(origin(0), "a", "x", "111111", t0 + 1500ms), 500ms) << "one ask every two seconds per origin";
  // Eight origins pending, one a second: the ninth waits for the first to expire.
  for (int n = 1; n < 8; ++n)
    EXPECT_EQ(pending.ask(origin(n), "n", std::string("id").append(std::to_string(n)), "000000", t0 + n * 1s), Clock::duration::zero());
  EXPECT_EQ(pending.ask(origin(8), "n", "id8", "000000", t0 + 9s), 111s);
  // A new ask of a pending origin replaces it rather than counting again.
  EXPECT_EQ(pending.ask(origin(0), "again", "id0b", "222222", t0 + 10s), Clock::duration::zero());
  EXPECT_EQ(pending.confirm("id0", origin(0), "000000", t0 + 11s).verdict, Verdict::gone);
  auto replaced = pending.confirm("id0b", origin(0), "222222", t0 + 11s);
  EXPECT_EQ(replaced.verdict, Verdict::confirmed);
  EXPECT_EQ(replaced.name, "again");
}

TEST(PendingPairings, ConfirmsOnceWithinTwoMinutesAndFiveTries) {
  qv::PendingPairings pending;
  ASSERT_EQ(pending.ask(origin(0), "a", "id", "123456", t0), Clock::duration::zero());
  EXPECT_EQ(pending.confirm("id", origin(1), "123456", t0).verdict, Verdict::otherOrigin);
  for (int left = 4; left >= 1; --left) {
    auto wrong = pending.confirm("id", origin(0), "654321", t0);
    EXPECT_EQ(wrong.verdict, Verdict::wrongCode);
    EXPECT_EQ(wrong.triesLeft, left);
  }
  EXPECT_EQ(pending.confirm("id", origin(0), "123456", t0).verdict, Verdict::confirmed) << "the other origin cost no try";
  EXPECT_EQ(pending.confirm("id", origin(0), "123456", t0).verdict, Verdict::gone);

  ASSERT_EQ(pending.ask(origin(1), "b", "late", "123456", t0 + 5s), Clock::duration::zero());
  EXPECT_EQ(pending.confirm("late", origin(1), "123456", t0 + 5s + 2min).verdict, Verdict::gone);

  ASSERT_EQ(pending.ask(origin(2), "c", "guessed", "123456", t0 + 10s), Clock::duration::zero());
  for (int i = 0; i < 5; ++i) pending.confirm("guessed", origin(2), "1234567", t0 + 10s);
  EXPECT_EQ(pending.confirm("guessed", origin(2), "123456", t0 + 10s).verdict, Verdict::gone);
}

}  // namespace
