// The direct client's kept-alive connections.
#include "platform/http/client/direct_pool.hpp"

#include "platform/http/client/client_rules.hpp"

namespace qv {

namespace {

using tcp = asio::ip::tcp;

constexpr std::size_t kPooledConnections = 100;
constexpr auto kIdleLimit = std::chrono::seconds(118);

// Whether a kept connection is still open and quiet: a target that closed it
// has left an end of stream to read.
bool stillOpen(DirectConnection& c) {
  char byte;
  error_code ec;
  c.socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  return ec == asio::error::would_block;
}

}  // namespace

const std::string& peerTextOf(DirectConnection& c) {
  if (c.peerText.empty()) c.peerText = peerText(c.peer.address().to_string(), c.peer.port());
  return c.peerText;
}

ConnectionPool::ConnectionPool(asio::io_context& io) : asio::execution_context::service(io), sweep_(io) {}

std::shared_ptr<DirectConnection> ConnectionPool::take(const std::string& key) {
  dropExpired();
  for (std::size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i].key != key) continue;
    auto c = std::move(idle_[i].connection);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    error_code ignored;
    c->socket.cancel(ignored);  // the watch for the target's close
    if (stillOpen(*c)) return c;
  }
  return nullptr;
}

void ConnectionPool::give(std::string key, std::shared_ptr<DirectConnection> c) {
  if (idle_.size() >= kPooledConnections) idle_.pop_front();
  // A kept connection that the target closes (or writes to unasked) goes
  // at once, with its descriptor, rather than at the sweep.
  c->socket.async_wait(tcp::socket::wait_read, [this, watched = std::weak_ptr<DirectConnection>(c)](error_code ec) {
    auto gone = watched.lock();
    if (ec == asio::error::operation_aborted || !gone) return;
    std::erase_if(idle_, [&](const Idle& idle) { return idle.connection == gone; });
  });
  idle_.push_back({std::move(key), std::move(c), Clock::now()});
  if (!sweeping_) sweepLater();
}

void ConnectionPool::dropExpired() {
  auto now = Clock::now();
  while (!idle_.empty() && now - idle_.front().since > kIdleLimit) idle_.pop_front();
}

// Idle connections are closed after a while without use, also when no
// exchange comes along to notice.
void ConnectionPool::sweepLater() {
  sweeping_ = true;
  sweep_.expires_after(kIdleLimit);
  sweep_.async_wait([this](error_code ec) {
    sweeping_ = false;
    if (ec) return;
    dropExpired();
    if (!idle_.empty()) sweepLater();
  });
}

void ConnectionPool::shutdown() {
  idle_.clear();
  sweep_.cancel();
}

}  // namespace qv
