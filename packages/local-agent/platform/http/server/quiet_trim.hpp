// Watches the requests in progress on every io thread and, once none has
// run for a moment, gives the allocator's free memory back to the system.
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
  // freed after the requests ended, so the quiet moment is looked for again.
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
  static constexpr std::chrono::milliseconds kQuietFor{1000};
  void askForTheWait();
  void arm();  // on home's thread only

  asio::io_context& home_;
  const std::vector<asio::any_io_executor> threads_;
  asio::steady_timer timer_;
  std::atomic<int> inProgress_{0};
  std::atomic<std::uint64_t> started_{0};
  std::atomic<bool> pending_{false};  // a wait is posted or running
};

}  // namespace qv
