// Starts the real agent binary and captures what it prints.
#include "agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "raw_http.hpp"

namespace qvtest {

using Clock = std::chrono::steady_clock;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tempFile() {
  char name[] = "/tmp/qv-agent-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return name;
}

}  // namespace

std::string agentPath() {
  const char* path = std::getenv("QV_AGENT");
  if (!path || !*path) throw std::runtime_error("QV_AGENT does not name the agent binary");
  return path;
}

std::string expectedText(const char* variable, const std::string& here) {
  const char* there = std::getenv(variable);
  return there && *there ? there : here;
}

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                           const SpawnOptions& options)
    : outPath_(tempFile()), errPath_(tempFile()) {
  // QV_AGENT_LAUNCHER runs the agent through another program: Wine, for
  // the Windows build.
  std::vector<std::string> argStrings;
  std::vector<const char*> keep = {"PATH", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
  const char* launcher = options.program.empty() ? std::getenv("QV_AGENT_LAUNCHER") : nullptr;
  if (launcher && *launcher) {
    argStrings.push_back(launcher);
    // The locale too: Wine takes the Windows language and the way it reads
    // names past ASCII (in the environment too) from it.
    keep.insert(keep.end(), {"HOME", "WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "WINESERVER", "LANG", "LC_ALL"});
  }
  argStrings.push_back(options.program.empty() ? agentPath() : options.program);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings;
  // Only what the test gives, plus what the sanitizers and the launcher need.
  for (const char* name : keep)
    if (const char* v = std::getenv(name); v && !env.count(name)) envStrings.push_back(std::string(name) + "=" + v);
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  if (!options.preload.empty()) {
    envStrings.push_back("LD_PRELOAD=" + options.preload);
    // The sanitizer runtime otherwise insists on being loaded first.
    envStrings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  }
  std::vector<char*> argv, envp;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(outPath_.c_str(), O_WRONLY | O_TRUNC);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_TRUNC);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) ::_exit(126);
    if (options.openFileLimit) {
      rlimit lim{static_cast<rlim_t>(*options.openFileLimit),
                 static_cast<rlim_t>(options.openFileHardLimit.value_or(*options.openFileLimit))};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

AgentProcess::~AgentProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

std::string AgentProcess::out() const { return readFile(outPath_); }
std::string AgentProcess::err() const { return readFile(errPath_); }

namespace {

bool waitFor(const std::function<std::string()>& read, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (read().find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

bool AgentProcess::waitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor([this] { return out(); }, text, timeout);
}

bool AgentProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor([this] { return err(); }, text, timeout);
}

std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RunningAgent startAgent(std::map<std::string, std::string> env, std::vector<std::string> args,
                        const SpawnOptions& options) {
  RunningAgent agent;
  for (int attempt = 0; attempt < 5; ++attempt) {
    agent.port = freePort();
    std::vector<std::string> all = {"-port", std::to_string(agent.port), "-token", kToken};
    all.insert(all.end(), args.begin(), args.end());
    agent.process = std::make_unique<AgentProcess>(all, env, options);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (Connection(agent.port).connected()) {
        // Another program may have taken the port between its choice and the
        // agent's bind (a target of a test running beside this one), and the
        // agent then ends: only the agent's own health reply counts.
        auto health = exchange(agent.port, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        if (health && health->body.find("\"agent\":\"quorvik-agent\"") != std::string::npos) return agent;
        break;
      }
      if (agent.process->waitExit(std::chrono::milliseconds(0))) break;  // lost the port race
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  throw std::runtime_error("the agent did not start listening");
}

}  // namespace qvtest
