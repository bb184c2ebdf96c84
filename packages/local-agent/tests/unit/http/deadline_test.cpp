// The time limit of a connection's socket operations: an operation still
// running when its limit passes ends with timed_out, one whose limit has
// passed does not start, and one that ends in time keeps its own result.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "platform/http/deadline.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Deadline, EndsTheOperationItOutlastsAndKeepsTheOthersResults) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  qv::Deadline deadline(io.get_executor());
  deadline.watch(server);
  char buffer[16];
  auto readUntil = [&](Clock::time_point limit) {
    return deadline.run(limit, [&] { return server.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)); });
  };
  std::string log;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The peer is silent: the limit ends the read.
    auto [silent, none] = co_await readUntil(Clock::now() + 50ms);
    log += silent == asio::error::timed_out ? "timed out;" : "silent: " + silent.message() + ";";
    log += deadline.expired() ? "expired;" : "not expired;";
    // A limit already passed: the read does not start.
    auto [late, n] = co_await readUntil(Clock::now() - 1ms);
    log += late == asio::error::timed_out && n == 0 ? "not started;" : "started;";
    // Bytes that come in time are read, and the earlier limits cancel nothing
    // of the next reads under a later one.
    asio::write(client, asio::buffer("abc", 3));
    auto [inTime, got] = co_await readUntil(Clock::now() + 10s);
    log += inTime ? "failed: " + inTime.message() : "read " + std::string(buffer, got);
    done = true;
  }, asio::detached);
  // The limit's timer outlives the last read; the Deadline's end stops it.
  while (!done && io.run_one() > 0) {
  }
  EXPECT_EQ(log, "timed out;expired;not started;read abc");
}

}  // namespace
