// The budget that the heads being read share.
#include <gtest/gtest.h>

#include <optional>

#include "platform/http/server/head_budget.hpp"

namespace {

// Guards the accounting: a part that does not fit is refused and the old
// part kept, a part shrinks and grows, and a hold that goes gives its part
// back, or the budget would shrink for good and refuse every large head.
TEST(HeadBudget, PartsShareItAndComeBack) {
  qv::HeadBudget budget(100);
  std::optional<qv::HeadBudget::Hold> a(&budget);
  qv::HeadBudget::Hold b(&budget);
  EXPECT_TRUE(a->holdOnly(60));
  EXPECT_FALSE(b.holdOnly(50));
  EXPECT_TRUE(b.holdOnly(40));
  EXPECT_FALSE(a->holdOnly(61));
  EXPECT_TRUE(a->holdOnly(10));  // the part it had was kept, and shrinks
  EXPECT_TRUE(b.holdOnly(90));
  a.reset();
  EXPECT_TRUE(b.holdOnly(100));
  EXPECT_TRUE(b.holdOnly(0));
  qv::HeadBudget::Hold unbounded(nullptr);
  EXPECT_TRUE(unbounded.holdOnly(std::size_t{1} << 40));
}

}  // namespace
