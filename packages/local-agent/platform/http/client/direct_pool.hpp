// The direct client's kept-alive connections: one pool for each io_context,
// which only its thread uses, found by where a connection leads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "platform/base/asio.hpp"

namespace qv {

inline constexpr std::size_t kDirectReadSize = 16384;

struct DirectConnection {
  explicit DirectConnection(const asio::any_io_executor& executor) : socket(executor) {}
  asio::ip::tcp::socket socket;
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kDirectReadSize);
  asio::ip::tcp::endpoint peer;  // where it was connected to
  std::string peerText;          // the same as "ip:port", made when first asked for
};

// "ip:port" of the peer, made once.
const std::string& peerTextOf(DirectConnection& c);

class ConnectionPool : public asio::execution_context::service {
 public:
  using key_type = ConnectionPool;
  static inline asio::execution_context::id id;
  explicit ConnectionPool(asio::io_context& io);

  // A kept connection to where the key says that is still open and quiet,
  // or null.
  std::shared_ptr<DirectConnection> take(const std::string& key);
  // Kept for a later exchange, until the target closes it or it has been
  // idle too long; the longest idle goes when the pool is full.
  void give(std::string key, std::shared_ptr<DirectConnection> c);

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::string key;
    std::shared_ptr<DirectConnection> connection;
    Clock::time_point since;
  };
  void dropExpired();
  void sweepLater();
  void shutdown() override;

  std::deque<Idle> idle_;  // the longest idle first
  asio::steady_timer sweep_;
  bool sweeping_ = false;
};

}  // namespace qv
