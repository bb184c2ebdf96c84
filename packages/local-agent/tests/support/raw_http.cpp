// A raw HTTP/1.x client for tests.
#include "raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace qvtest {

using Clock = std::chrono::steady_clock;

std::optional<std::string> Reply::header(const std::string& name) const {
  for (auto& [n, v] : headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

bool Reply::hasHeaderPrefix(const std::string& prefix) const {
  for (auto& [n, v] : headers)
    if (strncasecmp(n.c_str(), prefix.c_str(), prefix.size()) == 0) return true;
  return false;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Connection::Connection(int port) : fd_(connectLoopback(port)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Connection::send(const std::string& bytes) { return sendAll(fd_, bytes); }

bool Connection::fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<Reply> Connection::readReply(bool headRequest, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  Reply r;
  std::string head = in_.substr(0, end + 2);
  std::size_t pos = head.find("\r\n");
  r.statusLine = head.substr(0, pos);
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  pos += 2;
  while (pos < head.size()) {
    std::size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol - pos);
    std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  std::size_t bodyStart = end + 4;
  bool noBody = headRequest || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  auto cl = r.header("Content-Length");
  auto te = r.header("Transfer-Encoding");
  std::size_t consumed;
  if (noBody) {
    consumed = bodyStart;
  } else if (te && *te == "chunked") {
    r.chunked = true;
    std::size_t p = bodyStart;
    for (;;) {
      std::size_t eol;
      while ((eol = in_.find("\r\n", p)) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
      std::size_t size = std::stoul(in_.substr(p, eol - p), nullptr, 16);
      while (in_.size() < eol + 2 + size + 2)
        if (!fill(deadline)) return std::nullopt;
      r.body += in_.substr(eol + 2, size);
      p = eol + 2 + size + 2;
      if (size == 0) break;
    }
    consumed = p;
  } else if (cl) {
    std::size_t size = std::stoul(*cl);
    while (in_.size() < bodyStart + size)
      if (!fill(deadline)) return std::nullopt;
    r.body = in_.substr(bodyStart, size);
    consumed = bodyStart + size;
  } else {
    while (fill(deadline)) {
    }
    r.body = in_.substr(bodyStart);
    consumed = in_.size();
  }
  r.raw = in_.substr(0, consumed);
  in_.erase(0, consumed);
  return r;
}

std::string Connection::readUntilClose(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string all = std::move(in_);
  in_.clear();
  return all;
}

bool Connection::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  return eof_;
}

std::optional<Reply> exchange(int port, const std::string& request, bool headRequest) {
  Connection c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.readReply(headRequest);
}

void Connection::reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string base64(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += i + 1 < bytes.size() ? table[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? table[v & 63] : '=';
  }
  return out;
}

}  // namespace qvtest
