// The tests' WebSocket target: support/ws_target.py run by the system's
// python3 with its websockets package, on a port of its own choosing.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

namespace qvtest {

class WsTarget {
 public:
  WsTarget();
  ~WsTarget();
  WsTarget(const WsTarget&) = delete;
  WsTarget& operator=(const WsTarget&) = delete;

  int port() const { return port_; }  // 0 when it did not start
  // "ws://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;
  // The first line of its log that starts with `prefix`, waited for; empty
  // when none came in time.
  std::string waitForLine(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The last such line now, or empty.
  std::string lastLine(const std::string& prefix) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
};

}  // namespace qvtest
