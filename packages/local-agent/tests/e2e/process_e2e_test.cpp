// The process endpoints through the real binary, with fake ps and kill
// programs on a PATH of the test's own that record their arguments and print
// chosen bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "agent_process.hpp"
#include "process_usage.hpp"
#include "raw_http.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPsArgs = "-A\n-o\npid=\n-o\nppid=\n-o\nuser=\n-o\nrss=\n-o\ncomm=\n";
using Clock = std::chrono::steady_clock;

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qv-process-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fake("ps");
    fake("kill");
  }
  void TearDown() override {
    agent_.process.reset();
    fs::remove_all(dir_);
  }

  void start(const std::string& path = "", const qvtest::SpawnOptions& options = {}) {
    agent_ = qvtest::startAgent({{"PATH", path.empty() ? bin().string() : path}}, {}, options);
  }
  fs::path bin() const { return dir_ / "bin"; }

  // A program that records its arguments, then runs NAME.pre if present,
  // writes NAME.out and NAME.err, and exits with NAME.code.
  void fake(const std::string& name) {
    std::string d = bin().string();
    std::ofstream f(bin() / name);
    f << "#!/bin/sh\n"
      << "d='" << d << "'\n"
      << "printf '%s\\n' \"$@\" > \"$d/" << name << ".args\"\n"
      << "[ -f \"$d/" << name << ".pre\" ] && . \"$d/" << name << ".pre\"\n"
      << "[ -f \"$d/" << name << ".out\" ] && /bin/cat \"$d/" << name << ".out\"\n"
      << "[ -f \"$d/" << name << ".err\" ] && /bin/cat \"$d/" << name << ".err\" >&2\n"
      << "code=0\n[ -f \"$d/" << name << ".code\" ] && read code < \"$d/" << name << ".code\"\n"
      << "exit $code\n";
    f.close();
    fs::permissions(bin() / name, fs::perms::owner_all);
  }
  void put(const std::string& file, const std::string& bytes) { std::ofstream(bin() / file, std::ios::binary) << bytes; }
  // The recorded arguments, or "<not run>".
  std::string ran(const std::string& name) {
    std::ifstream in(bin() / (name + ".args"));
    if (!in) return "<not run>";
    std::stringstream s;
    s << in.rdbuf();
    fs::remove(bin() / (name + ".args"));
    return s.str();
  }
  std::optional<qvtest::Reply> ask(const std::string& method, const std::string& target,
                                   const std::string& extra = "X-QV-Token: " + qvtest::kToken + "\r\n",
                                   const std::string& body = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return qvtest::exchange(agent_.port, request + "\r\n" + body, method == "HEAD");
  }

  fs::path dir_;
  qvtest::RunningAgent agent_;
};

TEST_F(Process, ListHandsBackTheOutputUnchanged) {
  start();
  put("ps.out", "  PID  PPID USER RSS COMM\r\n    1     0 root 12 init \xff<x>\n");
  put("ps.err", "ps: noise on standard error\n");
  for (std::string method : {"GET", "POST", "DELETE"}) {
    auto r = ask(method, "/api/process/list");
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 200) << method;
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(r->body,
              "{\"os\":\"linux\",\"raw\":\"  PID  PPID USER RSS COMM\\r\\n    1     0 root 12 init \\ufffd"
              "\\u003cx\\u003e\\n\",\"status\":\"success\"}\n")
        << method;
    EXPECT_EQ(ran("ps"), kPsArgs) << method;
  }
  auto head = ask("HEAD", "/api/process/list");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(ran("ps"), kPsArgs);
}

TEST_F(Process, LargeListIsChunked) {
  start();
  put("ps.out", std::string(100000, 'p'));
  auto r = ask("GET", "/api/process/list");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, "{\"os\":\"linux\",\"raw\":\"" + std::string(100000, 'p') + "\",\"status\":\"success\"}\n");
}

// Guards the list failure reply: only "error", with the prefix, and none of
// the program's output.
TEST_F(Process, ListFailures) {
  start();
  put("ps.out", "partial output\n");
  put("ps.code", "3");
  auto r = ask("GET", "/api/process/list");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"error\":\"Failed to inspect processes: exit status 3\"}\n");

  put("ps.pre", "kill -9 $$\n");
  r = ask("GET", "/api/process/list");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"error\":\"Failed to inspect processes: signal: killed\"}\n");

  fs::remove(bin() / "ps");
  r = ask("GET", "/api/process/list");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body,
            "{\"error\":\"Failed to inspect processes: exec: \\\"ps\\\": executable file not found in $PATH\"}\n");
}

TEST_F(Process, RefusesAProgramFoundThroughTheCurrentDirectory) {
  fs::create_directories(dir_ / "cwd");
  fs::copy_file(bin() / "ps", dir_ / "cwd" / "ps");
  qvtest::SpawnOptions options;
  options.workingDirectory = (dir_ / "cwd").string();
  std::string path = ":";  // the empty first entry is the current directory
  path += bin().string();
  start(path, options);
  auto r = ask("GET", "/api/process/list");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body,
            "{\"error\":\"Failed to inspect processes: exec: \\\"ps\\\": cannot run executable found relative to "
            "current directory\"}\n");
  EXPECT_EQ(ran("ps"), "<not run>");
}

TEST_F(Process, KillReplies) {
  start();
  put("kill.pre", "printf 'first '; printf 'second ' >&2\n");
  put("kill.out", "third\r\n");
  auto r = ask("POST", "/api/process/kill?pid=0042");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->body, "{\"output\":\"first second third\\r\\n\",\"pid\":\"0042\",\"status\":\"killed\"}\n");
  EXPECT_EQ(ran("kill"), "-s\nKILL\n42\n");

  put("kill.code", "1");
  r = ask("GET", "/api/process/kill?pid=7");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"error\":\"exit status 1\",\"output\":\"first second third\\r\\n\",\"status\":\"error\"}\n");

  fs::remove(bin() / "kill");
  r = ask("GET", "/api/process/kill?pid=7");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body,
            "{\"error\":\"exec: \\\"kill\\\": executable file not found in $PATH\",\"output\":\"\",\"status\":\"error\"}\n");
}

// Guards the pid rule: the first pair named exactly pid, from the query only;
// and the check that keeps 0, negative and non-numeric texts from the kill
// program, since those would signal process groups.
TEST_F(Process, PidFromTheQuery) {
  start();
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "a=1&";
  struct Case {
    std::string query;
    int status;
    std::string body;  // plain-text replies; empty: a success reply
    std::string argument;
  };
  const std::string missing = "Missing pid parameter\n", invalid = "Invalid pid parameter\n";
  const std::vector<Case> cases = {
      {"", 400, missing, ""},
      {"?pid=", 400, missing, ""},
      {"?PID=12", 400, missing, ""},
      {"?pid=1234&pid=5678", 200, "", "1234"},
      {"?x=1&pid=99", 200, "", "99"},
      {"?pid=1234;x=1", 400, missing, ""},
      {"?pid=%zz", 400, missing, ""},
      {"?" + many + "pid=5", 400, missing, ""},
      {"?pid=2147483647", 200, "", "2147483647"},
      {"?pid=%31%32", 200, "", "12"},
      {"?pid=0", 400, invalid, ""},
      {"?pid=000", 400, invalid, ""},
      {"?pid=-1", 400, invalid, ""},
      {"?pid=2147483648", 400, invalid, ""},
      {"?pid=12+34", 400, invalid, ""},
      {"?pid=12%2034", 400, invalid, ""},
      {"?pid=%00", 400, invalid, ""},
      {"?pid=abc", 400, invalid, ""},
      {"?pid=+5", 400, invalid, ""},
  };
  for (auto& c : cases) {
    auto r = ask("GET", "/api/process/kill" + c.query);
    std::string shown = c.query.substr(0, 40);
    ASSERT_TRUE(r) << shown;
    EXPECT_EQ(r->status, c.status) << shown;
    if (c.status == 400) {
      EXPECT_EQ(r->body, c.body) << shown;
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8") << shown;
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff") << shown;
      EXPECT_EQ(r->header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS") << shown;
      EXPECT_EQ(ran("kill"), "<not run>") << shown;
    } else {
      EXPECT_EQ(ran("kill"), "-s\nKILL\n" + c.argument + "\n") << shown;
    }
  }
  auto body = ask("POST", "/api/process/kill",
                  "X-QV-Token: " + qvtest::kToken + "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                  "pid=12");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->status, 400);
  EXPECT_EQ(body->body, missing);
}

TEST_F(Process, ASlowChildHoldsOnlyItsOwnRequest) {
  start();
  put("ps.pre", "if [ -f \"$d/slow\" ]; then /bin/rm \"$d/slow\"; /bin/sleep 3; fi\n");
  put("slow", "");
  qvtest::Connection slow(agent_.port);
  slow.send("GET /api/process/list HTTP/1.1\r\nHost: x\r\nX-QV-Token: " + qvtest::kToken + "\r\n\r\n");
  for (int i = 0; i < 500 && fs::exists(bin() / "slow"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(fs::exists(bin() / "slow")) << "the slow child never started";
  auto quick = ask("GET", "/api/process/list");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200);
  EXPECT_FALSE(slow.readReply(false, 0ms)) << "the slow request answered before its child ended";
  auto late = slow.readReply(false, 10s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
}

// Guards the waiting for children: hundreds of them whose pages went away at
// once cost the agent descriptors but no thread each, health answers about
// as soon while they run as it did before, and once the programs end
// nothing of them is left.
TEST_F(Process, AbandonedChildrenCostNoThreadEachAndLeaveNothingBehind) {
#if !defined(__linux__)
  GTEST_SKIP() << "reads the agent's threads and descriptors from /proc";
#else
  constexpr std::size_t kPages = 300;
  start();
  const pid_t agent = agent_.process->pid();
  // The middle of five of health's waits, in milliseconds.
  auto healthMs = [&](const char* when) {
    std::vector<double> waits;
    for (int i = 0; i < 5; ++i) {
      auto began = Clock::now();
      auto r = ask("GET", "/api/health", "");
      waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      EXPECT_TRUE(r && r->status == 200) << when;
    }
    return qvtest::percentile(waits, 50);
  };
  double alone = 0;
  auto health = [&](const char* when) {
    double took = healthMs(when);
    EXPECT_LT(took, qvtest::quickBoundMs(alone)) << "health " << when << " took " << took << " ms, and " << alone
                                                 << " ms before the children";
  };
  // What the agent holds, less its memory, which moves on its own.
  auto holdings = [&] {
    qvtest::Usage u = qvtest::usageOf(agent);
    return std::array<int, 3>{u.threads, u.descriptors, u.children};
  };
  auto shown = [](const std::array<int, 3>& h) {
    return std::to_string(h[0]) + " threads, " + std::to_string(h[1]) + " descriptors, " + std::to_string(h[2]) +
           " children";
  };
  // One run first, so that whatever is made once on first use is in the baseline.
  ASSERT_TRUE(ask("GET", "/api/process/list"));
  alone = healthMs("before the children");
  // The baseline once it holds still: the warm-up's connection closed.
  auto before = holdings();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    auto now = holdings();
    if (now == before && now[2] == 0) break;
    before = now;
  }

  // Every child waits at a gate that the test holds shut, so that all of
  // them are alive at once; the lock goes with the test's descriptor, so a
  // failed assertion cannot leave them waiting.
  put("ps.pre", "printf x >> \"$d/arrived\"\nexec 9< \"$d/gate\"\n/usr/bin/flock -s 9\n");
  struct Gate {
    int fd;
    ~Gate() { release(); }
    void release() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  } gate{::open((bin() / "gate").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)};
  ASSERT_GE(gate.fd, 0);
  ASSERT_EQ(::flock(gate.fd, LOCK_EX), 0);

  {
    std::vector<std::unique_ptr<qvtest::Connection>> pages;
    for (std::size_t i = 0; i < kPages; ++i) {
      pages.push_back(std::make_unique<qvtest::Connection>(agent_.port));
      ASSERT_TRUE(pages.back()->send("GET /api/process/list HTTP/1.1\r\nHost: x\r\nX-QV-Token: " + qvtest::kToken +
                                     "\r\n\r\n"));
    }
  }  // every page goes away at once
  // While hundreds of children start the machine is as busy as they make it,
  // so here health need only answer; the bound holds once they all run.
  auto meanwhile = ask("GET", "/api/health", "");
  EXPECT_TRUE(meanwhile && meanwhile->status == 200) << "health while the children start";

  auto arrived = [&] {
    std::error_code ec;
    auto size = fs::file_size(bin() / "arrived", ec);
    return ec ? 0 : static_cast<std::size_t>(size);
  };
  for (auto deadline = Clock::now() + 20s; arrived() < kPages && Clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(arrived(), kPages) << "not every child started";
  auto during = holdings();
  EXPECT_EQ(during[2], static_cast<int>(kPages));
  EXPECT_EQ(during[0], before[0]) << "while " << kPages << " children run: " << shown(during);
  health("while the children run");

  gate.release();
  auto after = holdings();
  for (auto deadline = Clock::now() + 20s; after != before && Clock::now() < deadline; after = holdings())
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shown(after), shown(before)) << "after the children ended (while they ran: " << shown(during) << "); "
                                         << qvtest::socketStates(agent);
  health("after the children ended");
#endif
}

// Guards the token check end to end: which header counts, the exact Bearer
// form, the first of repeated headers, and blanks that are not part of a value.
TEST_F(Process, TokenDecidesWhetherAnythingRuns) {
  start();
  const std::string t = qvtest::kToken;
  struct Case {
    const char* what;
    std::string headers;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"right X-QV-Token", "X-QV-Token: " + t + "\r\n", true},
      {"lower-case header name", "x-qv-token: " + t + "\r\n", true},
      {"blanks around the value", "X-QV-Token:   " + t + " \t\r\n", true},
      {"right Bearer", "Authorization: Bearer " + t + "\r\n", true},
      {"empty X-QV-Token, right Bearer", "X-QV-Token:\r\nAuthorization: Bearer " + t + "\r\n", true},
      {"wrong X-QV-Token, right Bearer", "X-QV-Token: x\r\nAuthorization: Bearer " + t + "\r\n", false},
      {"no token", "", false},
      {"wrong token", "X-QV-Token: " + t.substr(1) + "0\r\n", false},
      {"upper-case token", "X-QV-Token: " + std::string(t.size(), 'A') + "\r\n", false},
      {"lower-case bearer", "Authorization: bearer " + t + "\r\n", false},
      {"BEARER", "Authorization: BEARER " + t + "\r\n", false},
      {"two blanks after Bearer", "Authorization: Bearer  " + t + "\r\n", false},
      {"Bearer and nothing", "Authorization: Bearer \r\n", false},
      {"first of two wrong", "X-QV-Token: x\r\nX-QV-Token: " + t + "\r\n", false},
      {"first of two right", "X-QV-Token: " + t + "\r\nX-QV-Token: x\r\n", true},
  };
  for (auto& c : cases) {
    auto r = ask("GET", "/api/process/list", c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.admitted ? 200 : 401) << c.what;
    EXPECT_EQ(ran("ps"), c.admitted ? kPsArgs : "<not run>") << c.what;
    if (!c.admitted) {
      EXPECT_EQ(r->header("Content-Type"), "application/json");
      EXPECT_EQ(r->header("Access-Control-Allow-Credentials"), "true");
    }
  }
  auto query = ask("GET", "/api/process/list?X-QV-Token=" + t + "&token=" + t, "");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, 401);
  auto head = ask("HEAD", "/api/process/list", "");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 401);
  EXPECT_EQ(head->header("Content-Type"), "application/json");
  EXPECT_EQ(ran("ps"), "<not run>");
}

TEST_F(Process, PreflightRunsNothing) {
  start();
  for (std::string path : {"/api/process/list", "/api/process/kill?pid=1"}) {
    auto r = ask("OPTIONS", path, "Origin: https://quorvik.app\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "https://quorvik.app");
  }
  EXPECT_EQ(ran("ps"), "<not run>");
  EXPECT_EQ(ran("kill"), "<not run>");
  auto lower = ask("options", "/api/process/list", "");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->status, 401);  // not a preflight: the token check answers
}

}  // namespace
