// The work beside the page's watch: whichever ends first ends the other, the
// page's departure reaches the operation the work awaits, and the work still
// answers in its own words.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "fake_page.hpp"
#include "platform/http/page_watch.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using qvtest::FakePage;

// Guards the end of the work: the watch is cancelled and over by the time
// the work's answer is handed back, and nothing is left waiting on the context.
TEST(PageWatch, TheWorkEndingFirstEndsTheWatch) {
  asio::io_context io;
  FakePage page(io.get_executor());
  std::string log;
  auto work = [&]() -> asio::awaitable<int> {
    co_await asio::post(io, asio::use_awaitable);
    log += page.watching ? "watched;" : "unwatched;";
    co_return 7;
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    int answer = co_await qv::untilPageLeaves(&page, work());
    log += "answer " + std::to_string(answer) + ", watch " + (page.watching ? "running" : page.ended);
  }, asio::detached);
  io.run();  // returns only when nothing waits any more
  EXPECT_EQ(log, "watched;answer 7, watch cancelled");
}

// Guards the departure: it cancels the socket read the work awaits (which
// ends with operation_aborted, not with the peer's silence), and the work
// goes on to answer why it ended, which is what untilPageLeaves hands back;
// work whose operation the cancellation could not reach finds it in its
// state before the next one.
TEST(PageWatch, ThePagesDepartureReachesTheOperationTheWorkAwaits) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);

  struct Case {
    const char* name;
    bool unreachable;
    std::string expected;
  };
  for (const Case& c : {Case{"reading", false, "read: aborted, then answered"},
                        Case{"unreachable", true, "cancelled before the next operation"}}) {
    FakePage page(io.get_executor());
    std::string answer;
    auto work = [&]() -> asio::awaitable<std::string> {
      if (c.unreachable) {
        char byte = 0;
        co_await server.async_read_some(asio::buffer(&byte, 1),
                                        asio::bind_cancellation_slot(asio::cancellation_slot(), kTuple));
        auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() != asio::cancellation_type::none ? "cancelled before the next operation"
                                                                     : "not cancelled";
      }
      char byte = 0;
      auto [ec, n] = co_await server.async_read_some(asio::buffer(&byte, 1), kTuple);
      co_await asio::post(io, asio::use_awaitable);  // still runs: it answers instead of throwing
      co_return std::string("read: ") + (ec == asio::error::operation_aborted ? "aborted" : ec.message()) +
          ", then answered";
    };
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      answer = co_await qv::untilPageLeaves(&page, work());
    }, asio::detached);
    io.restart();
    io.poll();
    EXPECT_TRUE(answer.empty()) << c.name;
    page.leave();
    io.restart();
    io.poll();
    if (c.unreachable) {
      EXPECT_TRUE(answer.empty()) << c.name;
      asio::write(client, asio::buffer("x", 1));
    }
    io.restart();
    io.run();
    EXPECT_EQ(answer, c.expected) << c.name;
    EXPECT_EQ(page.ended, "left") << c.name;
  }
}

}  // namespace
