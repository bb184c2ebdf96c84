// One accepted connection: its socket, its read buffer, the deadline of the
// operation in progress and the storage its requests reuse; it reads its
// requests one after another and writes each reply before it reads the next.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/wakeup.hpp"
#include "platform/http/deadline.hpp"
#include "platform/http/http_message.hpp"
#include "platform/http/page_watch.hpp"
#include "platform/http/socket_takeover.hpp"
#include "platform/http/server/head_budget.hpp"
#include "platform/http/server/http_server.hpp"
#include "platform/http/server/idle_connections.hpp"
#include "platform/http/server/quiet_trim.hpp"
#include "platform/http/server/reply_channel.hpp"
#include "platform/http/server/request_parser.hpp"

namespace qv {

class ConnectionBody;
class ConnectionReply;

// What the connections of a server share; a connection made without one of
// them goes without it.
struct ConnectionShares {
  QuietTrim* quietTrim = nullptr;   // hears of each request's start and end
  IdleConnections* idle = nullptr;  // those of the connection's own thread
  HeadBudget* headBudget = nullptr;
};

// Its replies reach it as their ReplyChannel, which only the connection
// hands out.
class Connection final : public PageWatch,
                         private SocketTakeover,
                         private ReplyChannel,
                         private IdleConnections::Member {
 public:
  using Clock = std::chrono::steady_clock;
  using tcp = asio::ip::tcp;
  static constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

  Connection(tcp::socket socket, const Handler& handler, const ServerSettings& settings,
             ConnectionShares shares = {});

  // Serves requests until the peer leaves, a limit passes or a reply asks to close.
  asio::awaitable<void> run(Clock::time_point accepted);

  asio::awaitable<void> pageLeft() override;

  // Writes the bytes whole within the limit; false when that failed.
  asio::awaitable<bool> writeAll(std::string_view bytes, Clock::time_point limit);
  // The same for up to three pieces; unused trailing pieces are empty.
  asio::awaitable<bool> writeAll(const std::array<asio::const_buffer, 3>& pieces, Clock::time_point limit) override;

  // Feeds the parser from the buffer and reads from the socket only when the
  // buffer holds too little, until enough() holds or an error comes.
  template <class Enough>
  asio::awaitable<error_code> parse(RequestParser& parser, Clock::time_point limit, Enough enough);

 private:
  Storage& replyStorage() override { return replyStorage_; }
  std::optional<tcp::socket> takeSocket() override;

  // Reads the next request's head, or answers why it cannot be served;
  // true when the head is there to be served.
  asio::awaitable<bool> readHead(std::optional<RequestParser>& parser, Clock::time_point readLimit, int& minorVersion);
  // Serves one request; true when the connection may serve another.
  asio::awaitable<bool> serveRequest(Clock::time_point readLimit);
  // Runs the handler (or refuses the request's expectation in its place)
  // and finishes the reply; true when the connection may serve another
  // request.
  asio::awaitable<bool> respond(ConnectionReply& reply, Request& req, bool refuseExpectation);
  // Ends the connection after a reply that the handler or its writer
  // abandoned by throwing.
  asio::awaitable<void> abandon(const ConnectionReply& reply);
  // Waits, listed as idle, until the buffer holds `enough` bytes of the
  // next request; false when they do not come by the limit.
  asio::awaitable<bool> awaitRequest(Clock::time_point idleLimit, std::size_t enough);
  void shed() override;
  // Holds the buffer's growth beyond a small share against the budget of
  // unfinished heads; false when the budget is spent.
  bool holdForHead();
  asio::awaitable<void> writeRawError(std::string_view statusAndReason, std::string_view body);
  asio::awaitable<void> lingeringClose();
  // Ends the connection with a reset: the peer must see the reply failed.
  void resetClose();

  tcp::socket socket_;
  Deadline deadline_;
  const Handler& handler_;
  const ServerSettings& settings_;
  ConnectionShares shares_;
  HeadBudget::Hold headHold_;
  boost::beast::flat_buffer buffer_;
  // Storage that the requests of the connection reuse one after another.
  HeadStorage head_;
  std::vector<std::pair<std::string_view, std::string_view>> requestHeaders_;
  Storage replyStorage_;
  // Where a watch that reads no more waits to be cancelled.
  Wakeup watchDone_;
  bool readingHead_ = false;
  bool shed_ = false;  // closed to make room for others
  bool taken_ = false;  // the socket went to a handler's upgrade
  bool bodyPending_ = false;  // the request being served has a body to come
};

template <class Enough>
asio::awaitable<error_code> Connection::parse(RequestParser& parser, Clock::time_point limit, Enough enough) {
  namespace http = boost::beast::http;
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_buffer) co_return error_code{};
      if (ec && ec != http::error::need_more) co_return ec;
      if (enough()) co_return error_code{};
      if (!ec && used > 0 && buffer_.size() > 0) continue;
    }
    std::size_t room = std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 4096, 65536);
    auto space = buffer_.prepare(room);
    if (readingHead_ && !holdForHead()) co_return error_code(http::error::header_limit);
    if (!deadline_.begin(limit)) co_return error_code(asio::error::timed_out);
    auto [readError, n] = co_await socket_.async_read_some(space, tuple);
    error_code ec = deadline_.end(readError);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return error_code(http::error::end_of_stream);
      error_code end;
      parser.put_eof(end);
      if (end) co_return end;
      co_return enough() ? error_code{} : error_code(http::error::partial_message);
    }
    if (ec) co_return ec;
    buffer_.commit(n);
  }
}

}  // namespace qv
