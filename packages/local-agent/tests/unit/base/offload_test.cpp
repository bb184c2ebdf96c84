// Work handed to the workers: it runs on a worker thread while the io
// thread keeps serving, and its result or its exception comes back to the
// awaiting coroutine on the io thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/base/offload.hpp"

namespace {

namespace asio = boost::asio;

TEST(Offload, RunsOnAWorkerWhileTheIoThreadServesAndHandsBackItsOutcome) {
  asio::io_context io;
  const auto ioThread = std::this_thread::get_id();
  // The work waits until the io thread has served a handler posted after
  // the work began: it never runs on the io thread, nor holds it.
  std::promise<void> served;
  std::thread::id workerThread;
  std::string result, failure;
  bool resumedOnIo = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await qv::offload([&] {
          workerThread = std::this_thread::get_id();
          asio::post(io, [&] { served.set_value(); });
          served.get_future().wait();
          return std::string("decoded");
        });
        resumedOnIo = std::this_thread::get_id() == ioThread;
        try {
          co_await qv::offload([]() -> int { throw std::runtime_error("bad base64"); });
        } catch (const std::runtime_error& e) {
          failure = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(result, "decoded");
  EXPECT_NE(workerThread, ioThread);
  EXPECT_TRUE(resumedOnIo);
  EXPECT_EQ(failure, "bad base64");
}

}  // namespace
