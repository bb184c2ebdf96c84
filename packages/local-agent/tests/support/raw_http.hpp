// A raw HTTP/1.x client for tests: exact bytes out, replies parsed by hand.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

struct Reply {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  bool chunked = false;
  std::string raw;  // the whole reply as received

  // The first value, names compared without regard to case; nullopt when absent.
  std::optional<std::string> header(const std::string& name) const;
  bool hasHeaderPrefix(const std::string& prefix) const;
};

// A socket connected to 127.0.0.1:port, or -1 when the connect failed.
int connectLoopback(int port);

// Writes all the bytes to the socket; false when the peer is gone.
bool sendAll(int fd, const std::string& bytes);

class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send(const std::string& bytes);
  // One reply; the body framed by Content-Length, chunks or the close.
  // nullopt when the connection closed or timed out before a whole reply.
  std::optional<Reply> readReply(bool headRequest = false,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything until the peer closes (or the timeout passes).
  std::string readUntilClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closed (read returned 0 or reset) within the timeout.
  bool waitClosed(std::chrono::milliseconds timeout);
  bool connected() const { return fd_ >= 0; }
  // Ends the connection with a reset instead of an orderly close.
  void reset();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

// One request on a fresh connection.
std::optional<Reply> exchange(int port, const std::string& request, bool headRequest = false);

// A port that was free a moment ago.
int freePort();

// Standard base64 with padding, for bodies the tests post.
std::string base64(const std::string& bytes);

}  // namespace qvtest
