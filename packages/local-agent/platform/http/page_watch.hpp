// The page's departure while a handler waits on something else (an outgoing
// exchange) and reads nothing of the page: that work runs beside a watch of
// the page's connection, and whichever ends first ends the other.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "platform/base/asio.hpp"

namespace qv {

class PageWatch {
 public:
  virtual ~PageWatch() = default;
  // Ends when the page closes or resets its connection. Bytes that come
  // meanwhile (a pipelined request) are kept for later and are no departure.
  // Cancelled, it stops reading; it has always stopped when it ends.
  virtual asio::awaitable<void> pageLeft() = 0;
};

// Runs the work until it ends or the page leaves, whichever comes first. The
// page's departure cancels the work (a terminal cancellation, which reaches
// the operation it awaits), and the work still ends in its own way, with its
// own result: a cancelled exchange answers why it ended. With no page (a
// test's request) the work just runs.
template <class T>
asio::awaitable<T> untilPageLeaves(PageWatch* page, asio::awaitable<T> work) {
  if (!page) co_return co_await std::move(work);
  auto executor = co_await asio::this_coro::executor;
  auto lenient = [](asio::awaitable<T> work) -> asio::awaitable<T> {
    // Once cancelled, the work's later steps run and answer instead of throwing.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await std::move(work);
  };
  auto [order, failure, result, watchFailure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, lenient(std::move(work)), asio::deferred),
          asio::co_spawn(executor, page->pageLeft(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)watchFailure;  // the watch's own failure ends the watch alone
  if (failure) std::rethrow_exception(failure);
  co_return std::move(result);
}

}  // namespace qv
