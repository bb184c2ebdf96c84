// Watches how many requests begin on the io threads and, once the load has
// fallen, gives the allocator's free memory back to the system.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/base/asio.hpp"

namespace qv {

class QuietTrim {
 public:
  // The timer runs on `home`; begin and end may be called from any thread.
  // Each of `threads` (the io threads, which allocate) trims its own heap too.
  explicit QuietTrim(asio::io_context& home, std::vector<asio::any_io_executor> threads = {});

  void begin();
  void end();
  // A connection went: what it held (its buffers, a lingering close) may be
  // freed after its requests ended, so the load is looked at again.
  void connectionEnded();

  // A request in progress, for its whole life.
  struct Scope {
    explicit Scope(QuietTrim* trim) : trim_(trim) {
      if (trim_) trim_->begin();
    }
    ~Scope() {
      if (trim_) trim_->end();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    QuietTrim* trim_;
  };

 private:
  // The load is looked at once a window, while anything ends.
  static constexpr std::chrono::milliseconds kWindow{1000};
  // A window with at most this many requests begun is light: a page that
  // polls health every 10 ms, a few exchanges.
  static constexpr std::uint64_t kLightRequests = 100;

  // Whether a window in which `begun` requests began, after windows of at
  // most `busiest` since the last trim, calls for a trim: the load is light,
  // or it fell to a quarter of its peak.
  static bool loadFell(std::uint64_t begun, std::uint64_t busiest) {
    return begun <= kLightRequests || begun * 4 <= busiest;
  }

  void askForTheWindow();
  void arm();  // on home's thread only

  asio::io_context& home_;
  const std::vector<asio::any_io_executor> threads_;
  asio::steady_timer timer_;
  std::atomic<std::uint64_t> started_{0};
  std::atomic<bool> pending_{false};  // a window is posted or running
  std::uint64_t busiest_ = 0;         // on home's thread only
};

}  // namespace qv
