// Starts the real agent binary with arguments and an environment of the
// test's own, and captures what it prints.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvtest {

struct SpawnOptions {
  std::optional<long> openFileLimit;  // RLIMIT_NOFILE for the child (soft, and hard unless given)
  std::optional<long> openFileHardLimit;
  std::string preload;                // LD_PRELOAD for the child
  std::string workingDirectory;       // the child's current directory, when set
  std::string program;                // run instead of the agent under test (no launcher), when set
};

class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const SpawnOptions& options = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until standard output (or error) holds the text.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The exit status, or -signal when killed; nullopt when still running at the timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
  std::optional<int> status_;
};

// The agent under test: QV_AGENT names it, and QV_AGENT_LAUNCHER, when set,
// the program that runs it (Wine for the Windows build).
std::string agentPath();

// What the agent under test says where its system's words differ from this
// one's: the variable names the text the tests expect of a build for
// another system (the Windows build under Wine), and without it the text of
// this system is expected.
std::string expectedText(const char* variable, const std::string& here);

// An agent listening on a fresh port, ready to take connections.
struct RunningAgent {
  std::unique_ptr<AgentProcess> process;
  int port = 0;
};
RunningAgent startAgent(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {},
                        const SpawnOptions& options = {});

// The tests' fixed pairing token.
inline const std::string kToken = "0123456789abcdef0123456789abcdef";

// A proxy request with the tests' token and this JSON body.
inline std::string proxyPost(const std::string& json) {
  return "POST /api/proxy HTTP/1.1\r\nHost: x\r\nX-QV-Token: " + kToken + "\r\nContent-Length: " +
         std::to_string(json.size()) + "\r\n\r\n" + json;
}

}  // namespace qvtest
