// The connections waiting for a request, and which of them make room first.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/http/server/idle_connections.hpp"

namespace {

struct Waiting final : qv::IdleConnections::Member {
  explicit Waiting(std::vector<int>& shed, int id) : shed_(shed), id_(id) {}
  void shed() override { shed_.push_back(id_); }
  std::vector<int>& shed_;
  int id_;
};

// Guards the order of shedding: the longest waiting first, where waiting
// again (a kept-alive connection's next request) makes a connection the
// newest, and one that left or went is never shed; and the batch: an
// eighth, at least one, at most 32.
TEST(IdleConnections, ShedsTheLongestWaitingFirst) {
  std::vector<int> shed;
  qv::IdleConnections idle;
  std::vector<std::unique_ptr<Waiting>> members;
  for (int id = 0; id < 300; ++id) {
    members.push_back(std::make_unique<Waiting>(shed, id));
    idle.enter(*members.back());
  }
  idle.enter(*members[0]);    // waits again: now the newest
  idle.leave(*members[1]);    // its request came
  members[2].reset();         // it went
  EXPECT_EQ(idle.size(), 298u);
  EXPECT_EQ(idle.shedOldest(), 32u);
  std::vector<int> want;
  for (int id = 3; id < 35; ++id) want.push_back(id);
  EXPECT_EQ(shed, want);

  while (idle.size() > 7) idle.shedOldest();
  shed.clear();
  EXPECT_EQ(idle.shedOldest(), 1u);  // an eighth of seven is less than one
  ASSERT_EQ(shed.size(), 1u);
  EXPECT_EQ(shed.front(), 294);
  while (idle.size() > 0) idle.shedOldest();
  EXPECT_EQ(shed.back(), 0);
  EXPECT_EQ(idle.shedOldest(), 0u);
}

}  // namespace
