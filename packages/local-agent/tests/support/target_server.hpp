// A scriptable HTTP target for tests: it records exactly what arrives and
// answers with the bytes the test scripts, fast or slow.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

struct Arrived {
  std::string head;  // request line and header lines, as sent
  std::string body;
};

struct Scripted {
  std::string bytes;                        // written at once
  std::string slowBytes;                    // then written one byte at a time, spaced by slowGap
  std::chrono::milliseconds slowGap{0};
  bool close = false;                       // close after this reply
  std::string endless;                      // then written over and over until the peer goes
  std::uint64_t endlessCount = 0;           // ... that many times, when not 0
  std::chrono::milliseconds delay{0};       // before anything is written
  std::vector<std::string> parts;           // after the bytes, one by one, spaced by partGap
  std::chrono::milliseconds partGap{0};
};

class TargetServer {
 public:
  // Listens on 127.0.0.1, or on the IPv4 address given.
  explicit TargetServer(std::function<Scripted(const Arrived&)> script, const std::string& address = "127.0.0.1");
  ~TargetServer();
  int port() const { return port_; }
  std::vector<Arrived> arrived();
  int connections() const { return connections_; }
  // When the agent's side closed a connection, as this server saw it: a
  // read that met its end, a write that failed, a close noticed while the
  // script waited.
  std::vector<std::chrono::steady_clock::time_point> closes();
  // When each of the script's parts went out.
  std::vector<std::chrono::steady_clock::time_point> partsSent();

 private:
  void serve(int fd);
  void noteClose();
  std::function<Scripted(const Arrived&)> script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<Arrived> arrived_;
  std::vector<std::chrono::steady_clock::time_point> closes_, partsSent_;
  std::vector<std::thread> threads_;
  std::vector<int> open_;
  std::thread acceptor_;
};

// An IPv4 address of this machine that is not a loopback one, or empty:
// where a target stands that proxy rules treat as any other host.
std::string nonLoopbackAddress();

}  // namespace qvtest
