// Handing a result back to the coroutine that awaits it, on that coroutine's
// own executor.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>

namespace qv {

// A copyable callable, to be called once from any thread, that hands the
// result to the handler: in a turn of its own, or, when asked and the caller
// already runs on the handler's executor, right there. The handler's
// executor is kept busy until then.
template <class Result, class Handler>
std::function<void(Result, bool inPlace)> handBackTo(Handler handler) {
  auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
  auto finish = [handler = std::move(handler), work = std::move(work)](Result result, bool inPlace) mutable {
    auto executor = work.get_executor();
    auto call = [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    };
    if (inPlace) {
      boost::asio::dispatch(executor, std::move(call));
    } else {
      boost::asio::post(executor, std::move(call));
    }
  };
  auto shared = std::make_shared<decltype(finish)>(std::move(finish));
  return [shared](Result result, bool inPlace) { (*shared)(std::move(result), inPlace); };
}

}  // namespace qv
