// The time limit of the socket operations of one connection or exchange: an
// operation still running when its limit passes is cancelled and ends with
// timed_out, and an operation whose limit has passed does not start.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/base/asio.hpp"

namespace qv {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(const asio::any_io_executor& executor);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The socket whose operation a passing limit cancels; it may change
  // between operations.
  void watch(asio::ip::tcp::socket& socket) { state_->socket = &socket; }

  // Brackets one operation, for the paths every request takes: begin before
  // it (false: the limit has passed, do not start), end with its error
  // (timed_out when the limit cancelled it).
  bool begin(Clock::time_point limit) {
    State& s = *state_;
    if (Clock::now() >= limit) {
      s.expired = true;
      return false;
    }
    s.limit = limit;
    // A pending wait that ends no later than the limit looks at the limit
    // when it fires, so the usual later limit of the next step costs no
    // timer change; only an earlier one re-arms.
    if (!s.waiting || s.armedFor > limit) arm();
    s.active = true;
    s.cancelled = false;
    return true;
  }
  error_code end(error_code ec) {
    State& s = *state_;
    s.active = false;
    if (ec && s.cancelled) ec = asio::error::timed_out;
    return ec;
  }

  // The same bracket around an operation that returns (error, bytes).
  template <class Operation>
  asio::awaitable<std::pair<error_code, std::size_t>> run(Clock::time_point limit, Operation operation) {
    if (!begin(limit)) co_return std::pair{error_code(asio::error::timed_out), std::size_t{0}};
    auto [ec, n] = co_await operation();
    co_return std::pair{end(ec), std::size_t(n)};
  }

  // Whether a limit has passed: an operation was cancelled, or did not start.
  bool expired() const { return state_->expired; }

 private:
  // Shared with the timer's handler, which may run after the Deadline is gone.
  struct State {
    asio::ip::tcp::socket* socket = nullptr;
    asio::steady_timer* timer = nullptr;  // null once the Deadline is gone
    Clock::time_point limit, armedFor;
    std::uint64_t generation = 0;
    bool waiting = false, active = false, cancelled = false, expired = false;
  };
  static void arm(const std::shared_ptr<State>& state);
  void arm() { arm(state_); }

  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace qv
