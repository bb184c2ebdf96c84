// The process endpoints of the Windows agent, under Wine: tasklist (the test
// suite's stand-in, as Wine's own lists nothing) and Wine's real taskkill.
// Skipped unless the agent under test is the Windows build.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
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

// Guards a taskkill that is a batch file, found before the real one: a pid
// that cmd.exe would read as more than text (the injection "1&calc") is
// refused and nothing runs; a plain one runs the batch file.
TEST(WindowsBatchProgram, RefusesArgumentsCmdWouldRead) {
  if (qvtest::expectedText("QV_EXPECT_OS", "linux") != "windows") GTEST_SKIP() << "for the Windows agent";
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("qv-batch-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path ran = dir / "ran.txt";
  std::ofstream(dir / "taskkill.cmd") << "@echo off\r\necho ran %* > \"%~dp0ran.txt\"\r\nexit /b 0\r\n";
  // Wine puts WINEPATH before the Windows PATH.
  auto agent = qvtest::startAgent({{"WINEPATH", "Z:" + std::regex_replace(dir.string(), std::regex("/"), "\\")}});
  auto get = [&](const std::string& target) {
    return qvtest::exchange(agent.port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-QV-Token: " + qvtest::kToken +
                                            "\r\nConnection: close\r\n\r\n");
  };
  for (std::string pid : {"1%26calc", "1%7Cx", "%25PATH%25", "1%5E2", "1%0D%0Aecho"}) {
    auto r = get("/api/process/kill?pid=" + pid);
    ASSERT_TRUE(r) << pid;
    EXPECT_EQ(r->status, 500) << pid << ": " << r->body;
    EXPECT_NE(r->body.find("reads as more than text"), std::string::npos) << r->body;
    EXPECT_FALSE(fs::exists(ran)) << pid << ": the batch file ran";
  }
  auto plain = get("/api/process/kill?pid=1234");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200) << plain->body;
  for (int i = 0; i < 100 && !fs::exists(ran); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::exists(ran)) << "the batch file did not run for a plain pid";
  fs::remove_all(dir);
}

}  // namespace
