// The tests' WebSocket target, run as a child with its port read from its
// first line of output.
#include "ws_target.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qvtest {

WsTarget::WsTarget() {
  static int made = 0;
  log_ = (std::filesystem::temp_directory_path() /
          ("qv-ws-target-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + ".log"))
             .string();
  std::ofstream(log_).flush();
  int out[2];
  if (::pipe(out) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that crashes takes its target with it
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/usr/bin/python3", "python3", QV_WS_TARGET_SCRIPT, "0", log_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  port_ = line.empty() ? 0 : std::atoi(line.c_str());
}

WsTarget::~WsTarget() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  std::filesystem::remove(log_);
}

std::string WsTarget::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

std::string WsTarget::lastLine(const std::string& prefix) const {
  std::ifstream in(log_);
  std::string line, last;
  while (std::getline(in, line))
    if (line.starts_with(prefix)) last = line;
  return last;
}

std::string WsTarget::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::ifstream in(log_);
      std::string line;
      while (std::getline(in, line))
        if (line.starts_with(prefix)) return line;
    }
    if (std::chrono::steady_clock::now() > until) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace qvtest
