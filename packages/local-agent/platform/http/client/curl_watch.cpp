// The sockets and the timeout of a curl multi handle, on the reactor.
#include "platform/http/client/curl_watch.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "platform/http/client/curl_platform.hpp"

namespace qv {

// A socket curl uses, opened here so that the reactor can watch it.
struct CurlWatch::Socket {
  explicit Socket(asio::io_context& io) : socket(io) {}
  asio::ip::tcp::socket socket;
  int wanted = 0;  // CURL_POLL_IN, _OUT or both
  bool reading = false, writing = false, watchingErrors = false, closed = false;
  // An https transfer whose new connection is still being set up: when the
  // socket first turns writable, TCP stands and the handshake starts.
  void* handshaking = nullptr;
};

CurlWatch::CurlWatch(asio::io_context& io, Owner& owner) : io_(io), owner_(owner), timer_(io) {}

void CurlWatch::attach(CURLM* multi) {
  multi_ = multi;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlWatch::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlWatch::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

void CurlWatch::stop() {
  multi_ = nullptr;
  // What is left are sockets libcurl closed without calling back: their
  // numbers may be another socket's by now.
  for (auto& [fd, socket] : sockets_) forget(std::move(socket));
  sockets_.clear();
  unreleased_.clear();
  timer_.cancel();
}

curl_socket_t CurlWatch::open(curlsocktype purpose, const curl_sockaddr& address, void* handshaking) {
  if (purpose != CURLSOCKTYPE_IPCXN || (address.family != AF_INET && address.family != AF_INET6))
    return CURL_SOCKET_BAD;
  auto socket = std::make_shared<Socket>(io_);
  boost::system::error_code ec;
  const auto protocol = address.family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
  socket->socket.open(protocol, ec);
  if (ec) return CURL_SOCKET_BAD;
  curl_socket_t fd = socket->socket.native_handle();
  if (auto stale = sockets_.find(fd); stale != sockets_.end()) {
    // libcurl 7.88 closes a socket whose connect never finished (a connect
    // cut by a time limit) without calling back, and the system has just
    // handed its number out again. The old watch lets go of the number
    // without closing it; letting go also took the number off the reactor,
    // so the new socket is put back on.
    forget(std::move(stale->second));
    sockets_.erase(stale);
    curl_socket_t native = socket->socket.release(ec);
    if (ec) return CURL_SOCKET_BAD;
    socket->socket.assign(protocol, native, ec);
    if (ec) {
      closeSocketNumber(native);
      return CURL_SOCKET_BAD;
    }
  }
  socket->handshaking = handshaking;
  sockets_[fd] = std::move(socket);
  return fd;
}

void CurlWatch::forgetHandshake(const void* handshaking) {
  for (auto& [fd, socket] : sockets_)
    if (socket->handshaking == handshaking) socket->handshaking = nullptr;
}

std::shared_ptr<asio::ip::tcp::socket> CurlWatch::socketOf(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return nullptr;
  return std::shared_ptr<asio::ip::tcp::socket>(it->second, &it->second->socket);
}

// Lets go of a socket without closing it (libcurl closed it). Its pending
// waits end as aborted. Where letting go is not supported (before Windows
// 8.1) the socket is kept, so that it never closes the number.
void CurlWatch::forget(std::shared_ptr<Socket> socket) {
  socket->closed = true;
  boost::system::error_code ec;
  socket->socket.release(ec);
  if (ec) unreleased_.push_back(std::move(socket));
}

int CurlWatch::onCloseSocket(void* watch, curl_socket_t fd) {
  auto* self = static_cast<CurlWatch*>(watch);
  auto it = self->sockets_.find(fd);
  if (it == self->sockets_.end()) return 0;
  it->second->closed = true;
  boost::system::error_code ec;
  it->second->socket.close(ec);
  self->sockets_.erase(it);
  return 0;
}

int CurlWatch::onSocket(CURL*, curl_socket_t fd, int what, void* watch, void*) {
  auto* self = static_cast<CurlWatch*>(watch);
  auto it = self->sockets_.find(fd);
  if (it == self->sockets_.end()) return 0;
  it->second->wanted = what == CURL_POLL_REMOVE ? 0 : what;
  self->arm(it->second);
  return 0;
}

void CurlWatch::arm(const std::shared_ptr<Socket>& socket) {
  if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
    socket->reading = true;
    socket->socket.async_wait(asio::socket_base::wait_read, [this, socket](boost::system::error_code ec) {
      socket->reading = false;
      onReady(socket, ec, CURL_CSELECT_IN, CURL_POLL_IN);
    });
  }
  if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
    socket->writing = true;
    socket->socket.async_wait(asio::socket_base::wait_write, [this, socket](boost::system::error_code ec) {
      socket->writing = false;
      onReady(socket, ec, CURL_CSELECT_OUT, CURL_POLL_OUT);
    });
  }
  if (kFailedConnectsShowAsErrors && (socket->wanted & CURL_POLL_OUT) && !socket->watchingErrors) {
    socket->watchingErrors = true;
    socket->socket.async_wait(asio::socket_base::wait_error, [this, socket](boost::system::error_code ec) {
      socket->watchingErrors = false;
      onReady(socket, ec ? ec : asio::error::connection_refused, CURL_CSELECT_ERR, CURL_POLL_OUT);
    });
  }
}

void CurlWatch::onReady(const std::shared_ptr<Socket>& socket, boost::system::error_code ec, int event, int interest) {
  if (socket->closed || !multi_ || ec == asio::error::operation_aborted) return;
  if (!(socket->wanted & interest)) return;  // curl stopped caring while we waited
  if (interest == CURL_POLL_OUT && socket->handshaking)
    owner_.connectionStands(std::exchange(socket->handshaking, nullptr));
  act(socket->socket.native_handle(), ec ? CURL_CSELECT_ERR : event, true);
  if (!socket->closed) arm(socket);
}

// curl moves its timer on nearly every step. Re-arming the reactor's timer
// each time costs a system call, so "now" is run in a posted turn instead,
// and a later time only re-arms when it is earlier than what is armed; a
// wake-up that comes too early re-arms for the time wanted. "Now" is only
// noted here: a transfer being added is kicked off by its start instead,
// and other calls post it once curl has returned (postTimeoutIfDue).
int CurlWatch::onTimer(CURLM*, long timeoutMs, void* watch) {
  auto* self = static_cast<CurlWatch*>(watch);
  if (timeoutMs < 0) {
    self->wantedAt_.reset();
    return 0;
  }
  if (timeoutMs == 0) {
    self->wantedAt_ = kNow;
    return 0;
  }
  auto at = Clock::now() + std::chrono::milliseconds(timeoutMs);
  self->wantedAt_ = at;
  if (!self->armedAt_ || at < *self->armedAt_) self->armTimer(at);
  return 0;
}

void CurlWatch::armTimer(Clock::time_point at) {
  armedAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // re-armed or stopped; the newer wait takes over
    armedAt_.reset();
    if (!wantedAt_) return;
    if (Clock::now() < *wantedAt_) {
      armTimer(*wantedAt_);
      return;
    }
    wantedAt_.reset();
    act(CURL_SOCKET_TIMEOUT, 0, true);
  });
}

void CurlWatch::postTimeoutIfDue() {
  if (wantedAt_ != kNow || timeoutPosted_) return;
  timeoutPosted_ = true;
  asio::post(io_, [this] {
    timeoutPosted_ = false;
    act(CURL_SOCKET_TIMEOUT, 0, true);
  });
}

void CurlWatch::act(curl_socket_t fd, int event, bool inATurnOfTheReactor) {
  if (!multi_) return;
  if (fd == CURL_SOCKET_TIMEOUT && wantedAt_ == kNow) wantedAt_.reset();  // this is the run asked for
  int running = 0;
  curl_multi_socket_action(multi_, fd, event, &running);
  postTimeoutIfDue();
  owner_.acted(inATurnOfTheReactor);
}

}  // namespace qv
