// A page's WebSocket, raw, for the end-to-end tests: the upgrade of a path
// on the agent (with an Origin, or none), then masked frames out and whole
// messages in, blocking with a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qvtest {

class WsPage {
 public:
  WsPage(int port, const std::string& path, const std::string& origin = "");
  ~WsPage();
  WsPage(const WsPage&) = delete;
  WsPage& operator=(const WsPage&) = delete;

  // The upgrade's status (101 when it upgraded; 0 when nothing came) and
  // its head.
  int status() const { return status_; }
  const std::string& head() const { return head_; }

  // One message as one frame: text, or binary.
  bool send(const std::string& payload, bool binary = false);

  struct Message {
    int opcode = 0;  // 1 text, 2 binary, 8 close (payload: the code's two bytes and the reason)
    std::string payload;
  };
  // The next whole message, its fragments joined; pings are answered.
  std::optional<Message> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool readExactly(char* into, std::size_t n, std::chrono::steady_clock::time_point until);
  bool sendFrame(int opcode, const std::string& payload);
  int fd_ = -1;
  int status_ = 0;
  std::string head_, buffered_;
};

}  // namespace qvtest
