// Work that would hold an io thread for more than a moment (opening a page's
// key, reading a large text), run on a pool of threads of its own while the
// awaiting coroutine's thread serves others; the coroutine resumes on its
// own executor with the work's result, or its exception.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <type_traits>

namespace qv {

// One thread for each processor; made on first use and never destroyed, so
// that no work outlives it at exit.
inline boost::asio::thread_pool& offloadPool() {
  static auto* pool = new boost::asio::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> offload(Work work) {
  using Value = std::invoke_result_t<Work&>;
  co_return co_await boost::asio::co_spawn(
      offloadPool(), [&work]() -> boost::asio::awaitable<Value> { co_return work(); }, boost::asio::use_awaitable);
}

}  // namespace qv
