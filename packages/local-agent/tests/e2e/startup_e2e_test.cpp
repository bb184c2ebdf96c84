// Start-up of the real binary: options, environment, banner, exit statuses,
// listener failures and the accept-error retry.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "agent_process.hpp"
#include "raw_http.hpp"

namespace {

using namespace std::chrono_literals;
using qvtest::AgentProcess;

const std::string kUsageTail =
    ":\n"
    "  -dev\n    \tEnable development mode (allows preview subdomains)\n"
    "  -port string\n    \tServer port (default: 9921)\n"
    "  -token string\n    \tCustom security token (optional)\n";

std::string banner(const std::string& env, const std::string& port, const std::string& token) {
  const std::string rule(54, '=');
  return rule + "\n" + "  \xE2\x9A\xA1 Quorvik Ultra-Lightweight Local Bridge Agent\n" + rule + "\n" +
         "  \xE2\x80\xA2 Environment: " + env + "\n" + "  \xE2\x80\xA2 Listening On: http://127.0.0.1:" + port + "\n" +
         "  \xE2\x80\xA2 Allowed Origins: https://quorvik.app, https://www.quorvik.app, http://localhost:*\n" +
         "  \xE2\x80\xA2 Security Token (X-QV-Token): " + token + "\n" +
         "  \xE2\x80\xA2 Features: Native CORS Proxy | Process Inspection | Chrome PNA\n" + rule + "\n" +
         "  Ready. Press Ctrl+C to terminate.\n";
}

const std::regex kLogPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Guards the exit paths of option parsing: message, usage listing, status,
// and that nothing else happens.
TEST(Startup, OptionErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-port"}, 2, "flag needs an argument: -port\n"},
      {{"-dev=yes"}, 2, "invalid boolean value \"yes\" for -dev: parse error\n"},
      {{"---port=1"}, 2, "bad flag syntax: ---port=1\n"},
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
  };
  for (auto& c : cases) {
    AgentProcess p(c.args, {});
    auto status = p.waitExit();
    ASSERT_TRUE(status) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0];
    // The program name as the system hands it to the agent.
    std::string name = qvtest::expectedText("QV_EXPECT_PROGRAM_NAME", qvtest::agentPath());
    EXPECT_EQ(p.err(), c.message + "Usage of " + name + kUsageTail) << c.args[0];
    EXPECT_EQ(p.out(), "") << c.args[0];
  }
}

TEST(Startup, PrintsTheBannerWithTheGivenToken) {
  int port = qvtest::freePort();
  AgentProcess p({"-port", std::to_string(port), "-token=abc"}, {});
  ASSERT_TRUE(p.waitForOut("Ready."));
  EXPECT_EQ(p.out(), banner("Production", std::to_string(port), "abc"));
  EXPECT_FALSE(p.waitExit(200ms));
  EXPECT_EQ(p.err(), "");
}

TEST(Startup, GeneratesAFreshTokenWhenNoneIsGiven) {
  std::set<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    AgentProcess p({"-port", std::to_string(qvtest::freePort())}, {{"QV_TOKEN", ""}});
    ASSERT_TRUE(p.waitForOut("Ready."));
    std::smatch m;
    std::string out = p.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\\(X-QV-Token\\): ([0-9a-f]{32})\n"))) << out;
    tokens.insert(m[1]);
  }
  EXPECT_EQ(tokens.size(), 2u);
}

// Guards the resolution order: option over variable, exact "true" and
// "development", and that the sources only ever turn development mode on.
TEST(Startup, ResolvesPortTokenAndMode) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string port, token, mode;
  };
  const std::string p1 = std::to_string(qvtest::freePort());
  const std::string p2 = std::to_string(qvtest::freePort());
  const std::vector<Case> cases = {
      {{"-token", "t"}, {{"PORT", p1}}, p1, "t", "Production"},
      {{"-port=", "-token", "t"}, {{"PORT", p1}}, p1, "t", "Production"},
      {{"-port", p2, "-token", "t"}, {{"PORT", p1}}, p2, "t", "Production"},
      {{"-port", p1}, {{"QV_TOKEN", "fromenv"}}, p1, "fromenv", "Production"},
      {{"-port", p1, "-token", "opt"}, {{"QV_TOKEN", "fromenv"}}, p1, "opt", "Production"},
      {{"-port", p1, "-token", "t", "-dev", "false"}, {}, p1, "t", "Development"},
      {{"-port", p1, "-token", "t", "-dev=false"}, {{"QV_DEV", "true"}}, p1, "t", "Development"},
      {{"-port", p1, "-token", "t"}, {{"QV_DEV", "TRUE"}}, p1, "t", "Production"},
      {{"-port", p1, "-token", "t"}, {{"QV_DEV", "1"}}, p1, "t", "Production"},
      {{"-port", p1, "-token", "t"}, {{"NODE_ENV", "development"}}, p1, "t", "Development"},
      {{"-port", p1, "-token", "t"}, {{"NODE_ENV", "Development"}}, p1, "t", "Production"},
      {{"-port", p1, "-token", "t", "--", "-dev"}, {}, p1, "t", "Production"},
  };
  for (auto& c : cases) {
    AgentProcess p(c.args, c.env);
    ASSERT_TRUE(p.waitForOut("Ready.")) << c.args[0];
    EXPECT_EQ(p.out(), banner(c.mode, c.port, c.token)) << c.args.size();
    p.waitExit(50ms);
  }
}

TEST(Startup, PortZeroIsShownAsGiven) {
  AgentProcess p({"-token", "t"}, {{"PORT", "0"}});
  ASSERT_TRUE(p.waitForOut("Ready."));
  EXPECT_EQ(p.out(), banner("Production", "0", "t"));
  EXPECT_FALSE(p.waitExit(300ms));
}

// Guards the listener failure path: the full banner first, then one dated log
// line naming the operation and the address, and status 1.
TEST(Startup, ListenerFailures) {
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(taken, 1);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string takenPort = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::vector<std::string> args;
    std::string shownPort, error;
  };
  const std::vector<Case> cases = {
      {{"-port", takenPort}, takenPort,
       "listen tcp 127.0.0.1:" + takenPort + ": bind: " +
           qvtest::expectedText("QV_EXPECT_ADDRESS_IN_USE", "address already in use")},
      {{"-port", "-dev"}, "-dev", "listen tcp: lookup tcp/-dev: unknown port"},
      {{"-port", "99999"}, "99999", "listen tcp: address 99999: invalid port"},
      {{"-port", "1:2"}, "1:2", "listen tcp: address 127.0.0.1:1:2: too many colons in address"},
  };
  for (auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"-token", "t"});
    AgentProcess p(args, {});
    auto status = p.waitExit();
    ASSERT_TRUE(status) << c.shownPort;
    EXPECT_EQ(*status, 1) << c.shownPort;
    EXPECT_EQ(p.out(), banner("Production", c.shownPort, "t")) << c.shownPort;
    std::string err = p.err();
    EXPECT_TRUE(std::regex_search(err, kLogPrefix)) << err;
    ASSERT_GE(err.size(), 20u);
    EXPECT_EQ(err.substr(20), "Agent server error: " + c.error + "\n");
  }
  ::close(taken);
}

TEST(Startup, FailingRandomSourceEndsBeforeTheBanner) {
  qvtest::SpawnOptions options;
  options.preload = QV_FAILING_RANDOM_PATH;
  AgentProcess p({"-port", std::to_string(qvtest::freePort())}, {}, options);
  auto status = p.waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2);
  EXPECT_EQ(p.out(), "");
  EXPECT_NE(p.err().find("random source"), std::string::npos) << p.err();

  // A given token needs no randomness.
  AgentProcess given({"-port", std::to_string(qvtest::freePort()), "-token", "t"}, {}, options);
  EXPECT_TRUE(given.waitForOut("Ready."));
}

TEST(Startup, RaisesTheOpenFileLimitToTheHardLimit) {
  qvtest::SpawnOptions options;
  options.openFileLimit = 256;
  options.openFileHardLimit = 4096;
  auto agent = qvtest::startAgent({}, {}, options);
  std::ifstream limits("/proc/" + std::to_string(agent.process->pid()) + "/limits");
  std::string line, found;
  while (std::getline(limits, line))
    if (line.rfind("Max open files", 0) == 0) found = line;
  EXPECT_TRUE(std::regex_search(found, std::regex(R"(Max open files\s+4096\s+4096)"))) << found;
}

// Guards the accept retry: out of descriptors with no idle connection to
// close (each has begun a request), the agent logs, waits 5 ms, 10 ms, ...
// and serves again once descriptors are free.
TEST(Startup, RetriesAcceptWhenOutOfDescriptors) {
  // The sanitizers open a pipe to check that memory is readable, and with no
  // descriptor left they report sound objects as broken.
  if (qvtest::agentPath().find("-asan") != std::string::npos)
    GTEST_SKIP() << "the sanitized build needs descriptors of its own";
  qvtest::SpawnOptions options;
  options.openFileLimit = 40;
  auto agent = qvtest::startAgent({}, {}, options);
  std::vector<std::unique_ptr<qvtest::Connection>> hogs;
  for (int i = 0; i < 60; ++i) {
    hogs.push_back(std::make_unique<qvtest::Connection>(agent.port));
    hogs.back()->send("GET /api/health HTTP/1.1\r\n");
  }
  ASSERT_TRUE(agent.process->waitForErr("retrying in 10ms", 5000ms)) << agent.process->err();
  std::string err = agent.process->err();
  std::string first = err.substr(0, err.find('\n'));
  EXPECT_TRUE(std::regex_search(first, kLogPrefix)) << first;
  EXPECT_EQ(first.substr(20), "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(agent.port) +
                                  ": accept: too many open files; retrying in 5ms");
  hogs.clear();
  std::optional<qvtest::Reply> r;
  for (int i = 0; i < 100 && !r; ++i) {
    r = qvtest::exchange(agent.port, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    if (!r) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Guards restarts: an agent ended with connections open leaves them in
// TIME_WAIT on its port, and the next one on that port listens at once;
// while one listens, a second is still refused.
TEST(Startup, ListensAtOnceAfterTheLastOneEndedWithConnectionsOpen) {
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  auto first = qvtest::startAgent();
  const std::string port = std::to_string(first.port);
  {
    std::vector<std::unique_ptr<qvtest::Connection>> open;
    for (int i = 0; i < 8; ++i) {
      open.push_back(std::make_unique<qvtest::Connection>(first.port));
      ASSERT_TRUE(open.back()->send(health));
      ASSERT_TRUE(open.back()->readReply());
    }
    AgentProcess second({"-port", port, "-token", "t"}, {});
    ASSERT_EQ(second.waitExit(), std::optional<int>(1)) << second.err();
    EXPECT_NE(second.err().find("bind: "), std::string::npos) << second.err();
    // Ended as a closed window or a kill ends it: the agent's side closes
    // first, so its side of each connection waits out TIME_WAIT.
    ::kill(first.process->pid(), SIGKILL);
    ASSERT_TRUE(first.process->waitExit());
    for (auto& c : open) EXPECT_TRUE(c->waitClosed(5000ms));
  }
  AgentProcess next({"-port", port, "-token", "t"}, {});
  ASSERT_TRUE(next.waitForOut("Ready.")) << next.err();
  std::optional<qvtest::Reply> r;
  for (int i = 0; i < 100 && !r; ++i) {
    if (next.waitExit(0ms)) break;
    r = qvtest::exchange(first.port, health);
    if (!r) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(r) << next.err();
  EXPECT_EQ(r->status, 200);
}

}  // namespace
