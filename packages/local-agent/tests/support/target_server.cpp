// A scriptable HTTP target for tests.
#include "target_server.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <strings.h>

#include "raw_http.hpp"

namespace qvtest {

TargetServer::TargetServer(std::function<Scripted(const Arrived&)> script, const std::string& address)
    : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 128);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

TargetServer::~TargetServer() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : open_) ::close(fd);
  ::close(listener_);
}

std::vector<Arrived> TargetServer::arrived() {
  std::lock_guard lock(mutex_);
  return arrived_;
}

std::vector<std::chrono::steady_clock::time_point> TargetServer::closes() {
  std::lock_guard lock(mutex_);
  return closes_;
}

std::vector<std::chrono::steady_clock::time_point> TargetServer::partsSent() {
  std::lock_guard lock(mutex_);
  return partsSent_;
}

void TargetServer::noteClose() {
  std::lock_guard lock(mutex_);
  closes_.push_back(std::chrono::steady_clock::now());
}

void TargetServer::serve(int fd) {
  std::string in;
  char buf[65536];
  auto fill = [&]() {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r == 0) continue;
      if (r < 0) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        noteClose();
        return false;
      }
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return;
    Arrived a;
    a.head = in.substr(0, end + 2);
    in.erase(0, end + 4);
    std::size_t length = 0;
    std::size_t pos = a.head.find("\r\n") + 2;
    while (pos < a.head.size()) {
      std::size_t eol = a.head.find("\r\n", pos);
      std::string line = a.head.substr(pos, eol - pos);
      if (strncasecmp(line.c_str(), "content-length:", 15) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
      pos = eol + 2;
    }
    while (in.size() < length)
      if (!fill()) return;
    a.body = in.substr(0, length);
    in.erase(0, length);
    {
      std::lock_guard lock(mutex_);
      arrived_.push_back(a);
    }
    Scripted reply = script_(a);
    // Waits, watching for the other side to close meanwhile.
    auto wait = [&](std::chrono::milliseconds span) {
      auto until = std::chrono::steady_clock::now() + span;
      while (!stopping_ && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 5) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
          noteClose();
          return false;
        }
      }
      return !stopping_;
    };
    auto send = [&](const std::string& bytes) {
      if (sendAll(fd, bytes)) return true;
      noteClose();
      return false;
    };
    if (reply.delay.count() > 0 && !wait(reply.delay)) return;
    if (!send(reply.bytes)) return;
    for (char c : reply.slowBytes) {
      if (!wait(reply.slowGap) || !send(std::string(1, c))) return;
    }
    for (auto& part : reply.parts) {
      if (!wait(reply.partGap) || !send(part)) return;
      std::lock_guard lock(mutex_);
      partsSent_.push_back(std::chrono::steady_clock::now());
    }
    for (std::uint64_t sent = 0; !reply.endless.empty() && !stopping_ && (reply.endlessCount == 0 || sent < reply.endlessCount);
         ++sent)
      if (!send(reply.endless)) return;
    if (reply.close) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

std::string nonLoopbackAddress() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return {};
  std::string found;
  for (ifaddrs* i = all; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(all);
  return found;
}

}  // namespace qvtest
