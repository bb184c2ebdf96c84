// What a page's WebSocket does, for the tests: opens ws://127.0.0.1:<port>
// with fields of the test's (an Origin), sends and reads messages, closes
// or drops the connection. Beast's client, used synchronously.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

class WsPage {
 public:
  WsPage(int port, const std::string& target, const std::vector<std::pair<std::string, std::string>>& fields = {});
  ~WsPage();
  WsPage(const WsPage&) = delete;
  WsPage& operator=(const WsPage&) = delete;

  bool open() const;  // the handshake succeeded
  // The handshake's answer: its status (101 when open), a field, its body.
  int status() const;
  std::string answerField(const std::string& name) const;
  std::string answerBody() const;

  struct Message {
    std::string bytes;
    bool binary = false;
  };
  bool send(const std::string& bytes, bool binary = false);
  // One message in frames of these parts.
  bool sendFragments(const std::vector<std::string>& parts, bool binary = false);
  // The next message; nullopt once the connection closed or failed.
  std::optional<Message> read();
  // Reads until the close: its code and reason (1006 when there was none).
  std::pair<int, std::string> readClose();
  void close(int code, const std::string& reason = {});
  // Ends the connection with a reset, no close frame.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvtest
