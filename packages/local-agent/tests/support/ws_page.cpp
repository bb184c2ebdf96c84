// A raw WebSocket client for the tests.
#include "ws_page.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "raw_http.hpp"

namespace qvtest {

WsPage::WsPage(int port, const std::string& path, const std::string& origin) {
  fd_ = connectLoopback(port);
  if (fd_ < 0) return;
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  request += "\r\n";
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The head byte by byte: what follows it is the first frames.
  char c;
  while (head_.find("\r\n\r\n") == std::string::npos && readExactly(&c, 1, until)) head_.push_back(c);
  if (head_.size() > 12) status_ = std::atoi(head_.c_str() + 9);
  // A refusal's body, when it said how long it is, is read as well.
  if (status_ != 101) {
    auto at = head_.find("Content-Length: ");
    if (at != std::string::npos) {
      std::string body(std::strtoul(head_.c_str() + at + 16, nullptr, 10), '\0');
      if (readExactly(body.data(), body.size(), until)) head_ += body;
    }
  }
}

WsPage::~WsPage() {
  if (fd_ >= 0) ::close(fd_);
}

bool WsPage::readExactly(char* into, std::size_t n, std::chrono::steady_clock::time_point until) {
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t got = ::recv(fd_, into, n, 0);
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WsPage::sendFrame(int opcode, const std::string& payload) {
  if (fd_ < 0) return false;
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xff));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  static std::mt19937 random(12345);
  char mask[4];
  for (char& m : mask) m = static_cast<char>(random());
  frame.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  std::size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t put = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) return false;
    sent += static_cast<std::size_t>(put);
  }
  return true;
}

bool WsPage::send(const std::string& payload, bool binary) { return sendFrame(binary ? 2 : 1, payload); }

std::optional<WsPage::Message> WsPage::receive(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + timeout;
  Message message;
  for (;;) {
    unsigned char head[2];
    if (!readExactly(reinterpret_cast<char*>(head), 2, until)) return std::nullopt;
    const bool fin = head[0] & 0x80;
    const int opcode = head[0] & 0x0f;
    std::uint64_t n = head[1] & 0x7f;
    if (n >= 126) {
      unsigned char longer[8];
      const std::size_t bytes = n == 126 ? 2 : 8;
      if (!readExactly(reinterpret_cast<char*>(longer), bytes, until)) return std::nullopt;
      n = 0;
      for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | longer[i];
    }
    std::string payload(n, '\0');
    if (!readExactly(payload.data(), n, until)) return std::nullopt;
    if (opcode == 9) {  // a ping: its pong
      sendFrame(10, payload);
      continue;
    }
    if (opcode == 10) continue;
    if (opcode != 0) message.opcode = opcode;
    message.payload += payload;
    if (fin || opcode >= 8) return message;
  }
}

}  // namespace qvtest
