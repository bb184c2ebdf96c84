// Work that a page or a target controls and that can take more than about a
// millisecond of processor time, run on a pool of worker threads, so that an
// io thread serves the other connections meanwhile. The awaiting coroutine
// resumes on its own executor; an exception of the work reaches it there.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/base/asio.hpp"

namespace qv {

// One worker for each processor. Made once and never destroyed, as the work
// it holds may outlive any one connection.
inline asio::thread_pool& offloadWorkers() {
  static auto* workers = new asio::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
  return *workers;
}

// Runs `work()` on a worker and gives its result, or throws what it threw.
// A result's type must be default-constructible and movable.
template <class Work>
auto offload(Work work) -> asio::awaitable<std::invoke_result_t<Work&>> {
  using Value = std::invoke_result_t<Work&>;
  constexpr bool kNoValue = std::is_void_v<Value>;
  // What the handler is given beside the failure: a placeholder for void.
  using Carried = std::conditional_t<kNoValue, bool, Value>;
  auto run = [](auto handler, Work work) {
    auto back = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(offloadWorkers(), [handler = std::move(handler), back = std::move(back), work = std::move(work)]() mutable {
      std::exception_ptr failure;
      Carried value{};
      try {
        if constexpr (kNoValue)
          work();
        else
          value = work();
      } catch (...) {
        failure = std::current_exception();
      }
      auto executor = back.get_executor();
      asio::post(executor, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
        if constexpr (kNoValue)
          std::move(handler)(failure);
        else
          std::move(handler)(failure, std::move(value));
      });
    });
  };
  using Signature = std::conditional_t<kNoValue, void(std::exception_ptr), void(std::exception_ptr, Carried)>;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, Signature>(std::move(run), asio::use_awaitable,
                                                                                     std::move(work));
}

// Frees a large value on a worker: handing hundreds of megabytes back to the
// system keeps the kernel busy for a while.
template <class Value>
void releaseOnAWorker(Value value) {
  asio::post(offloadWorkers(), [held = std::move(value)]() mutable { Value gone = std::move(held); });
}

}  // namespace qv
