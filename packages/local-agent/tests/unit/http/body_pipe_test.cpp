// The pipe between a client that reads a body and the handler that sends it
// on: the handler wakes for the head, for bytes and for the end; a full pipe
// holds the client back until the handler takes; a handler that gives up
// frees the client at once; a cancelled wait ends without a wake-up.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/body_pipe.hpp"

namespace {

namespace asio = boost::asio;

// Runs what is ready on the context, then says what the log holds.
std::string settle(asio::io_context& io, const std::string& log) {
  io.restart();
  io.poll();
  return log;
}

// Guards the handler's side: it sleeps until the head, then until bytes,
// takes what is held in pieces, and learns of the end; a pipe closed with
// no head tells it there is none.
TEST(BodyPipe, WakesTheHandlerForTheHeadTheBytesAndTheEnd) {
  asio::io_context io;
  qv::BodyPipe pipe(io.get_executor(), 100);
  std::string log;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    bool head = co_await pipe.waitForHead();
    log += head ? "head " + std::to_string(pipe.head().status) + ";" : "no head;";
    while (!pipe.closed()) {
      co_await pipe.waitForBytes();
      for (auto& piece : pipe.take()) log += "[" + piece + "]";
    }
    log += "end";
  }, asio::detached);
  EXPECT_EQ(settle(io, log), "");
  pipe.begin({201, "201 Created", {}, {}});
  EXPECT_EQ(settle(io, log), "head 201;");
  pipe.text().append("ab");
  pipe.arrived();
  pipe.text().append("c");
  pipe.arrived();
  EXPECT_EQ(settle(io, log), "head 201;[abc]");
  pipe.arrived();  // nothing held: nothing to wake for
  EXPECT_EQ(settle(io, log), "head 201;[abc]");
  pipe.close();
  EXPECT_EQ(settle(io, log), "head 201;[abc]end");

  qv::BodyPipe headless(io.get_executor());
  std::string none;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    none = (co_await headless.waitForHead()) ? "head" : "no head";
  }, asio::detached);
  headless.close();
  EXPECT_EQ(settle(io, none), "no head");
}

// Guards the client's side: past the limit the pipe is full, and both ways
// of waiting (a coroutine's room() and a paused transfer's whenRoom) go on
// once the handler has taken what is held, or at once when it gives up.
TEST(BodyPipe, AFullPipeHoldsTheClientUntilTheHandlerTakesOrGivesUp) {
  asio::io_context io;
  qv::BodyPipe pipe(io.get_executor(), 4);
  std::string log;
  pipe.text().append("12345");
  ASSERT_TRUE(pipe.full());
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await pipe.room();
    log += "room;";
  }, asio::detached);
  pipe.whenRoom([&] { log += "resumed;"; });
  EXPECT_EQ(settle(io, log), "");
  auto taken = pipe.take();
  EXPECT_EQ(taken, std::vector<std::string>{"12345"});
  EXPECT_FALSE(pipe.full());
  EXPECT_EQ(settle(io, log), "resumed;room;");
  pipe.whenRoom([&] { log += "not full;"; });  // room already: at once
  EXPECT_EQ(log, "resumed;room;not full;");

  qv::BodyPipe abandoned(io.get_executor(), 4);
  std::string gaveUp;
  abandoned.text().append("12345");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await abandoned.room();
    gaveUp += "room;";
  }, asio::detached);
  abandoned.whenRoom([&] { gaveUp += "resumed;"; });
  EXPECT_EQ(settle(io, gaveUp), "");
  abandoned.abandon();
  EXPECT_TRUE(abandoned.abandoned());
  EXPECT_TRUE(abandoned.text().empty()) << "what nobody will send is dropped";
  EXPECT_EQ(settle(io, gaveUp), "resumed;room;");
}

// Guards a wait whose coroutine is cancelled (the page left): it ends at
// once, with nothing woken, on both sides, so the client can answer why it
// stopped instead of waiting for a handler that may never take.
TEST(BodyPipe, ACancelledWaitEndsAtOnce) {
  asio::io_context io;
  qv::BodyPipe pipe(io.get_executor(), 4);
  pipe.text().append("12345");
  pipe.begin({200, "200 OK", {}, {}});
  qv::BodyPipe empty(io.get_executor());
  std::string log;
  asio::cancellation_signal stopClient, stopHandler;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await pipe.room();
    log += pipe.full() ? "client stopped full;" : "client woken;";
  }, asio::bind_cancellation_slot(stopClient.slot(), asio::detached));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await empty.waitForBytes();
    log += empty.text().empty() && !empty.closed() ? "handler stopped empty;" : "handler woken;";
  }, asio::bind_cancellation_slot(stopHandler.slot(), asio::detached));
  EXPECT_EQ(settle(io, log), "");
  stopClient.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(settle(io, log), "client stopped full;");
  stopHandler.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(settle(io, log), "client stopped full;handler stopped empty;");
}

}  // namespace
