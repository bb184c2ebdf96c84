// One coroutine's wait for a wake-up that another piece of work on the same
// thread gives: no timer, no system call. The wait ends with no error when
// woken, and with operation_aborted when the awaiting coroutine is cancelled,
// so a cancelled waiter is never taken for a woken one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "platform/base/asio.hpp"

namespace qv {

class Wakeup {
 public:
  explicit Wakeup(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // One waiter at a time: `auto [ec] = co_await wakeup.wait();`
  auto wait() {
    auto token = asio::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(error_code)>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          // Run where the waiter runs, in a turn of its own.
          auto executor = asio::get_associated_executor(handler, executor_);
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          waiter_ = [held, executor](error_code ec) {
            asio::post(executor, [held, ec] { std::move(*held)(ec); });
          };
          if (slot.is_connected())
            slot.assign([this](asio::cancellation_type) { complete(asio::error::operation_aborted); });
        },
        token);
  }
  bool waiting() const { return static_cast<bool>(waiter_); }
  // Resumes the waiter, if there is one; the waker goes on with its own
  // work first.
  void wake() { complete(error_code{}); }

 private:
  void complete(error_code ec) {
    if (auto waiter = std::exchange(waiter_, nullptr)) waiter(ec);
  }

  asio::any_io_executor executor_;
  std::function<void(error_code)> waiter_;
};

}  // namespace qv
