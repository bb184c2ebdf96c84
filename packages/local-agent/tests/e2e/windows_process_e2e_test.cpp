// The process endpoints of the Windows agent, under Wine: tasklist (the test
// suite's stand-in, as Wine's own lists nothing) and Wine's real taskkill.
// Skipped unless the agent under test is the Windows build.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "agent_process.hpp"
#include "raw_http.hpp"

namespace {

using namespace std::chrono_literals;

class WindowsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qvtest::expectedText("QV_EXPECT_OS", "linux") != "windows") GTEST_SKIP() << "for the Windows agent";
    agent_ = qvtest::startAgent();
  }

  std::optional<qvtest::Reply> get(const std::string& target) {
    return qvtest::exchange(agent_.port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-QV-Token: " + qvtest::kToken +
                                             "\r\nConnection: close\r\n\r\n");
  }

  // The pids of the agents the list shows.
  std::set<std::string> agentPids() {
    auto r = get("/api/process/list");
    std::set<std::string> pids;
    if (!r) return pids;
    // "raw" as JSON: each line "\"quorvik-agent.exe\",\"PID\",..." with its quotes escaped.
    static const std::regex line(R"(\\"quorvik-agent\.exe\\",\\"(\d+)\\")");
    for (std::sregex_iterator it(r->body.begin(), r->body.end(), line), end; it != end; ++it) pids.insert((*it)[1]);
    return pids;
  }

  qvtest::RunningAgent agent_;
};

TEST_F(WindowsProcess, ListsTheProcessesAsTasklistWritesThem) {
  auto r = get("/api/process/list");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"os\":\"windows\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"status\":\"success\""), std::string::npos) << r->body;
  EXPECT_EQ(agentPids().size(), 1u) << r->body;
  // The line ends tasklist writes reach the page unchanged.
  EXPECT_NE(r->body.find("\\r\\n"), std::string::npos) << r->body;
}

// Guards the kill through taskkill: the pid goes as one argument, a process
// that exists ends, one that does not gives taskkill's failure.
TEST_F(WindowsProcess, KillsThroughTaskkill) {
  std::set<std::string> before = agentPids();
  qvtest::RunningAgent other = qvtest::startAgent();
  std::set<std::string> after = agentPids();
  std::string pid;
  for (auto& p : after)
    if (!before.count(p)) pid = p;
  ASSERT_FALSE(pid.empty()) << "the second agent is not in the list";

  auto killed = get("/api/process/kill?pid=" + pid);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status, 200) << killed->body;
  EXPECT_NE(killed->body.find("\"pid\":\"" + pid + "\""), std::string::npos) << killed->body;
  EXPECT_NE(killed->body.find("\"status\":\"killed\""), std::string::npos) << killed->body;
  EXPECT_TRUE(other.process->waitExit(10s)) << "the killed agent still runs";

  // Wine's taskkill tells its result by exit code; its wording is its own.
  for (std::string query : {"pid=999999", "pid=12+34"}) {
    auto failed = get("/api/process/kill?" + query);
    ASSERT_TRUE(failed) << query;
    EXPECT_EQ(failed->status, 500) << query;
    EXPECT_NE(failed->body.find("\"error\":\"exit status "), std::string::npos) << failed->body;
    EXPECT_NE(failed->body.find("\"status\":\"error\""), std::string::npos) << failed->body;
  }
  auto missing = get("/api/process/kill");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body, "Missing pid parameter\n");
}

}  // namespace
