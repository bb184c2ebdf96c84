// One accepted connection: the loop over its requests, reading each head,
// handing the request to the handler and finishing its reply.
#include "platform/http/server/connection.hpp"

#include <atomic>

#include <boost/asio/write.hpp>
#include <exception>
#include <optional>

#include "platform/base/ascii.hpp"
#include "platform/base/log.hpp"
#include "platform/base/offload.hpp"
#include "platform/http/http_tokens.hpp"
#include "platform/http/server/connection_body.hpp"
#include "platform/http/server/connection_reply.hpp"
#include "platform/http/server/http_date.hpp"
#include "platform/http/server/request_line.hpp"

namespace qv {

namespace {

namespace http = boost::beast::http;

constexpr auto kLingerAfterClose = std::chrono::milliseconds(500);
// What a watched connection may bring before the watch stops reading it: a
// pipelined request or two, or the rest of a body the handler left unread.
constexpr std::size_t kWatchedInputLimit = 64 * 1024;
// What a head's buffer may take without the budget of unfinished heads: a
// browser's head, cookies and all, never waits on it.
constexpr std::size_t kHeadBufferShare = 16 * 1024;

// A refusal written before any handler runs, and the connection closed.
struct RawError {
  std::string_view statusAndReason, body;
};

// The reply to a head that the grammar refused, if it gets one: a transport
// failure or a late head gets none.
std::optional<RawError> refusalFor(const error_code& ec) {
  if (ec == http::error::header_limit)
    return RawError{"431 Request Header Fields Too Large", "431 Request Header Fields Too Large"};
  if (ec == http::error::bad_transfer_encoding) return RawError{"501 Not Implemented", "Unsupported transfer encoding"};
  if (ec.category() == error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message)
    return RawError{"400 Bad Request", "400 Bad Request"};
  return std::nullopt;
}

// The checks of a parsed head beyond the grammar: its framing and its Host.
std::optional<RawError> headProblem(const Request& req) {
  std::size_t hosts = 0, transferEncodings = 0;
  std::string_view host, transferEncoding;
  for (auto& [name, value] : req.headers) {
    if (equalsIgnoreCase(name, "Host")) {
      ++hosts;
      host = value;
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      ++transferEncodings;
      transferEncoding = value;
    }
  }
  // Only plain chunked framing is understood; anything else would leave the
  // body's end unknown.
  if (transferEncodings > 1 || (transferEncodings == 1 && !equalsIgnoreCase(transferEncoding, "chunked")))
    return RawError{"501 Not Implemented", "Unsupported transfer encoding"};
  if (req.atLeast11() && hosts == 0 && req.method != "CONNECT")
    return RawError{"400 Bad Request: missing required Host header", "400 Bad Request: missing required Host header"};
  if (hosts == 1 && !validHostHeader(host))
    return RawError{"400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header"};
  if (hosts > 1) return RawError{"400 Bad Request: too many Host headers", "400 Bad Request: too many Host headers"};
  return std::nullopt;
}

void logFailure(std::string_view what, const std::exception& e) {
  logLine("http: " + std::string(what) + " failed: " + e.what());
}

// The workers for costly work are made once the first reply is out, before
// the next request: made before the first reply, their threads delayed the
// start-up's first answer by milliseconds.
void makeWorkersOnce() {
  static std::atomic<bool> made{false};
  if (!made.load(std::memory_order_relaxed) && !made.exchange(true)) offloadWorkers();
}

}  // namespace

Connection::Connection(tcp::socket socket, const Handler& handler, const ServerSettings& settings,
                       ConnectionShares shares)
    : socket_(std::move(socket)), deadline_(socket_.get_executor()), handler_(handler), settings_(settings),
      shares_(shares), headHold_(shares.headBudget), watchDone_(socket_.get_executor()) {
  deadline_.watch(socket_);
  error_code ignored;
  socket_.non_blocking(true, ignored);  // for the write tried at once in writeAll
}

asio::awaitable<bool> Connection::writeAll(std::string_view bytes, Clock::time_point limit) {
  const std::array<asio::const_buffer, 3> pieces{asio::buffer(bytes)};
  co_return co_await writeAll(pieces, limit);
}

asio::awaitable<bool> Connection::writeAll(const std::array<asio::const_buffer, 3>& pieces, Clock::time_point limit) {
  // A reply usually fits the socket's send buffer whole: written here, it
  // costs no turn of the loop for the write's completion. The socket is
  // non-blocking, so a full buffer leaves the rest to the wait below.
  std::array<asio::const_buffer, 3> rest = pieces;
  if (Clock::now() < limit) {
    error_code ec;
    std::size_t written = socket_.write_some(pieces, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    for (auto& piece : rest) {
      std::size_t skip = std::min(written, piece.size());
      piece += skip;
      written -= skip;
    }
    if (asio::buffer_size(rest) == 0) co_return true;
  }
  if (!deadline_.begin(limit)) co_return false;
  auto [ec, n] = co_await asio::async_write(socket_, rest, tuple);
  co_return !deadline_.end(ec);
}

asio::awaitable<void> Connection::writeRawError(std::string_view statusAndReason, std::string_view body) {
  std::string text = "HTTP/1.1 ";
  text.append(statusAndReason);
  text.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ");
  text.append(httpDate());
  text.append("\r\n\r\n");
  text.append(body);
  co_await writeAll(text, Clock::now() + settings_.writeTimeout);
  co_await lingeringClose();
}

// Closing with unread input would reset the connection and could destroy the
// reply before the peer reads it; so the sending side is shut first and the
// rest of the input is drained for a moment.
asio::awaitable<void> Connection::lingeringClose() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  auto until = Clock::now() + kLingerAfterClose;
  std::array<char, 4096> scratch{};
  for (;;) {
    auto [ec, n] = co_await deadline_.run(until, [&] { return socket_.async_read_some(asio::buffer(scratch), tuple); });
    if (ec) break;
  }
  socket_.close(ignored);
}

// A reply cut short must never read as a whole one: with the close framing
// (HTTP/1.0) an orderly end would make the cut body look complete. A reset
// fails the page's fetch whatever the framing.
void Connection::resetClose() {
  error_code ignored;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

// One read at a time into the connection's buffer, so that what comes (a
// pipelined request, the rest of a body) is kept. The work it stands beside
// starts first: an https exchange has its request out before the read (a
// system call) is paid.
asio::awaitable<void> Connection::pageLeft() {
  bool sawInput = false;
  while (buffer_.size() < kWatchedInputLimit) {
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(4096), tuple);
    if (!ec) {
      buffer_.commit(n);
      sawInput = true;
      continue;
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    // A close after a pipelined request may be a client that only shut its
    // sending side and still reads; a read that a passing write limit
    // cancelled tells nothing of the page either.
    if (ec != asio::error::operation_aborted && (ec != asio::error::eof || !sawInput)) co_return;
    break;
  }
  // Watching no more: only the work's end ends this.
  co_await watchDone_.wait();
}

asio::awaitable<bool> Connection::readHead(std::optional<RequestParser>& made, Clock::time_point readLimit,
                                           int& minorVersion) {
  // The head's buffer counts against the budget until the head is read.
  struct HeadRead {
    Connection& conn;
    explicit HeadRead(Connection& c) : conn(c) { conn.readingHead_ = true; }
    ~HeadRead() {
      conn.readingHead_ = false;
      conn.headHold_.holdOnly(0);
    }
  } headRead(*this);
  error_code ec;
  for (;;) {
    RequestParser& parser = made.emplace(head_);
    parser.header_limit(static_cast<std::uint32_t>(settings_.headerLimit));
    parser.body_limit(boost::none);
    // Usually the whole head is already in the buffer: parse it in place.
    ec = {};
    if (buffer_.size() > 0) {
      std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
    }
    if (!parser.is_header_done() && (!ec || ec == http::error::need_more))
      ec = co_await parse(parser, readLimit, [&] { return parser.is_header_done(); });
    if (ec != http::error::bad_version || minorVersion >= 0) break;
    // The grammar takes only 1.0 and 1.1; tell a later 1.x (served as 1.1)
    // from another major version (refused) and from a malformed line.
    std::size_t minorAt = 0;
    auto buffered = buffer_.data();
    char* text = static_cast<char*>(buffered.data());
    VersionKind kind = classifyVersion(std::string_view(text, buffered.size()), minorAt);
    if (kind == VersionKind::otherMajor) {
      co_await writeRawError("505 HTTP Version Not Supported: unsupported protocol version",
                             "505 HTTP Version Not Supported: unsupported protocol version");
      co_return false;
    }
    if (kind != VersionKind::laterMinor) break;
    // Served as 1.1: the digit is rewritten so that the grammar takes it.
    minorVersion = text[minorAt] - '0';
    text[minorAt] = '1';
  }
  if (!ec) co_return true;
  if (auto refusal = refusalFor(ec)) co_await writeRawError(refusal->statusAndReason, refusal->body);
  co_return false;
}

asio::awaitable<bool> Connection::serveRequest(Clock::time_point readLimit) {
  requestHeaders_.clear();
  std::optional<RequestParser> made;
  int minorVersion = -1;  // set when the request line named HTTP/1.2 to 1.9
  if (!co_await readHead(made, readLimit, minorVersion)) co_return false;
  QuietTrim::Scope inProgress(shares_.quietTrim);
  RequestParser& parser = *made;
  auto writeLimit = Clock::now() + settings_.writeTimeout;

  Request req;
  req.page = this;
  req.takeover = this;
  // The request borrows the connection's vector and hands it back at the end.
  struct GiveBack {
    std::vector<std::pair<std::string_view, std::string_view>>& home;
    Request& req;
    ~GiveBack() { home.swap(req.headers); }
  } giveBack{requestHeaders_, req};
  req.headers.swap(requestHeaders_);
  req.method = parser.method();
  req.versionMajor = 1;
  req.versionMinor = minorVersion >= 0 ? minorVersion : static_cast<int>(parser.version() % 10);
  req.target = parser.target();
  auto parts = splitTarget(req.method, req.target);
  if (!parts) {
    co_await writeRawError("400 Bad Request", "400 Bad Request");
    co_return false;
  }
  req.path = parts->path;
  req.query = parts->query;
  parser.fields(req.headers);
  if (auto problem = headProblem(req)) {
    co_await writeRawError(problem->statusAndReason, problem->body);
    co_return false;
  }

  std::string_view expect = req.header("Expect");
  bool expectContinue = hasToken(expect, "100-continue");
  std::optional<ConnectionBody> body;
  bodyPending_ = !parser.is_done();
  if (!parser.is_done()) {
    body.emplace(*this, parser, readLimit, writeLimit, expectContinue && req.atLeast11());
    req.body = &*body;
  }
  ConnectionReply reply(*this, req, body ? &*body : nullptr, writeLimit);
  // An HTTP/1.0 request has no chunked framing: its framing is faulty
  // (RFC 9112, 6.1), so nothing after it on the connection is trusted.
  if (!req.atLeast11() && !req.header("Transfer-Encoding").empty()) reply.closeAfterReply();
  co_return co_await respond(reply, req, !expectContinue && !expect.empty());
}

asio::awaitable<bool> Connection::respond(ConnectionReply& reply, Request& req, bool refuseExpectation) {
  bool failed = false, handlerReturned = false;
  try {
    if (refuseExpectation) {
      reply.header().set("Connection", "close");
      reply.writeHeader(417);
    } else {
      co_await handler_(reply, req);
    }
    handlerReturned = true;
    // The socket is the upgrade's now: nothing more of this connection is written.
    if (taken_) co_return false;
    co_await reply.finish();
  } catch (const std::exception& e) {
    // A handler that fails unexpectedly costs its own connection only.
    logFailure(handlerReturned ? "connection" : "handler", e);
    failed = true;
  }
  if (failed && taken_) co_return false;
  if (failed) {
    co_await abandon(reply);
    co_return false;
  }
  if (reply.cut()) {
    resetClose();
    co_return false;
  }
  if (reply.closeAfter()) {
    co_await lingeringClose();
    co_return false;
  }
  co_return true;
}

// Before anything of the reply went out the page can still be told, with a
// 500; after its head, only a reset keeps what came from looking whole.
asio::awaitable<void> Connection::abandon(const ConnectionReply& reply) {
  if (reply.headSent()) {
    resetClose();
    co_return;
  }
  co_await writeRawError("500 Internal Server Error", "500 Internal Server Error");
}

asio::awaitable<bool> Connection::awaitRequest(Clock::time_point idleLimit, std::size_t enough) {
  while (buffer_.size() < enough) {  // a pipelined request is already here
    if (!deadline_.begin(idleLimit)) co_return false;
    if (shares_.idle) shares_.idle->enter(*this);
    auto [readError, n] = co_await socket_.async_read_some(buffer_.prepare(4096), tuple);
    if (shares_.idle) shares_.idle->leave(*this);
    // Bytes that came just before the connection was shed go with it.
    if (deadline_.end(readError) || shed_) co_return false;
    buffer_.commit(n);
  }
  co_return true;
}

std::optional<Connection::tcp::socket> Connection::takeSocket() {
  if (taken_ || bodyPending_ || buffer_.size() > 0 || !socket_.is_open()) return std::nullopt;
  taken_ = true;
  headHold_.holdOnly(0);
  if (shares_.idle) shares_.idle->leave(*this);
  return std::move(socket_);
}

void Connection::shed() {
  shed_ = true;
  error_code ignored;
  socket_.close(ignored);
}

bool Connection::holdForHead() {
  std::size_t capacity = buffer_.capacity();
  return headHold_.holdOnly(capacity > kHeadBufferShare ? capacity : 0);
}

asio::awaitable<void> Connection::run(Clock::time_point accepted) {
  try {
    // The first byte, awaited as idle, and the whole head within the read limit.
    Clock::time_point readLimit = accepted + settings_.readTimeout;
    bool more = co_await awaitRequest(readLimit, 1);
    while (more) {
      const bool goOn = co_await serveRequest(readLimit);
      makeWorkersOnce();
      if (!goOn) break;
      if (buffer_.capacity() > 65536 && buffer_.size() < 4096) buffer_.shrink_to_fit();
      // Idle: the next request's first bytes must come within the read limit.
      more = co_await awaitRequest(Clock::now() + settings_.readTimeout, 4);
      // The whole request within the read limit after its first bytes.
      readLimit = Clock::now() + settings_.readTimeout;
    }
  } catch (const std::exception& e) {
    logFailure("connection", e);
  }
  error_code ignored;
  socket_.close(ignored);
  if (shares_.quietTrim) shares_.quietTrim->connectionEnded();
}

}  // namespace qv
