// Handing a result computed on another thread back to the coroutine that
// awaits it, on that coroutine's own executor.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>

namespace qv {

// A copyable callable, to be called once from any thread, that posts the
// result to the handler. The handler's executor is kept busy until then.
template <class Result, class Handler>
std::function<void(Result)> handBackTo(Handler handler) {
  auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
  auto finish = [handler = std::move(handler), work = std::move(work)](Result result) mutable {
    auto executor = work.get_executor();
    boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  };
  auto shared = std::make_shared<decltype(finish)>(std::move(finish));
  return [shared](Result result) { (*shared)(std::move(result)); };
}

}  // namespace qv
