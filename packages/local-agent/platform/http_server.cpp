// The HTTP/1.x server: listener, connections, deadlines and reply framing.
#include "platform/http_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>

#include "platform/listen_address.hpp"
#include "platform/log.hpp"
#include "platform/request_line.hpp"
#include "platform/request_parser.hpp"
#include "platform/socket_options.hpp"
#include "platform/status_phrase.hpp"
#include "platform/text_quote.hpp"

namespace qv {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBufferBeforeChunking = 2048;
constexpr std::size_t kMaxPostHandlerRead = 256 << 10;
constexpr auto kLingerAfterClose = std::chrono::milliseconds(500);
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
using namespace std::literals;

std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedSecond = now;
  }
  return {text, length};
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": "sv);
  std::size_t start = out.size();
  out.append(value);
  // A line break inside a value would end the header early.
  if (std::memchr(value.data(), '\r', value.size()) || std::memchr(value.data(), '\n', value.size()))
    for (std::size_t i = start; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  out.append("\r\n"sv);
}

using Parser = RequestParser;

// One accepted connection: its socket, its read buffer and the deadline that
// bounds the operation in progress.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Handler& handler, const ServerSettings& settings)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), handler_(handler), settings_(settings) {}

  asio::awaitable<void> run(Clock::time_point accepted);

  // Runs one socket operation, cancelled when the deadline passes first.
  template <class Op>
  asio::awaitable<std::pair<error_code, std::size_t>> timed(Clock::time_point deadline, Op op) {
    if (!beginOp(deadline)) co_return std::pair{error_code(asio::error::timed_out), std::size_t{0}};
    auto [ec, n] = co_await op();
    co_return std::pair{endOp(ec), std::size_t(n)};
  }

  // The same bracket without a coroutine of its own, for the paths every
  // request takes: beginOp before the operation (false: the deadline has
  // passed), endOp with its result.
  bool beginOp(Clock::time_point deadline) {
    if (Clock::now() >= deadline) return false;
    deadline_ = deadline;
    watchDeadline();
    opActive_ = true;
    timedOut_ = false;
    return true;
  }
  error_code endOp(error_code ec) {
    opActive_ = false;
    if (ec && timedOut_) ec = asio::error::timed_out;
    return ec;
  }

  asio::awaitable<bool> writeAll(std::string_view bytes, Clock::time_point deadline) {
    auto [ec, n] = co_await timed(deadline, [&] { return asio::async_write(socket_, asio::buffer(bytes), tuple); });
    co_return !ec;
  }

  // Unused trailing pieces are empty.
  asio::awaitable<bool> writeAll(const std::array<asio::const_buffer, 3>& pieces, Clock::time_point deadline) {
    if (!beginOp(deadline)) co_return false;
    auto [ec, n] = co_await asio::async_write(socket_, pieces, tuple);
    co_return !endOp(ec);
  }

  // Feeds the parser from the buffer and reads from the socket only when the
  // buffer holds too little, until enough() holds or an error comes.
  template <class Enough>
  asio::awaitable<error_code> parse(Parser& parser, Clock::time_point deadline, Enough enough) {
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
      if (!beginOp(deadline)) co_return error_code(asio::error::timed_out);
      auto [readError, n] = co_await socket_.async_read_some(buffer_.prepare(room), tuple);
      error_code ec = endOp(readError);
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

  tcp::socket& socket() { return socket_; }
  beast::flat_buffer& buffer() { return buffer_; }

  // Storage that the requests of the connection reuse one after another.
  HeadStorage head;
  std::vector<std::pair<std::string_view, std::string_view>> requestHeaders;
  HeaderMap replyHeaders;
  std::string replyPending, replyOut;
  const ServerSettings& settings() const { return settings_; }

 private:
  // A pending wait that ends no later than the deadline looks at the deadline
  // when it fires, so the usual later deadline of the next step costs no timer
  // change; only an earlier one re-arms.
  void watchDeadline() {
    if (waiting_ && armedFor_ <= deadline_) return;
    armedFor_ = deadline_;
    waiting_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this(), generation = ++generation_](error_code ec) {
      if (generation != self->generation_) return;  // superseded by a re-arm
      self->waiting_ = false;
      if (!ec) self->deadlineReached();
    });
  }

  void deadlineReached() {
    if (!opActive_) return;  // the next operation watches its own deadline
    if (Clock::now() < deadline_) {
      watchDeadline();
      return;
    }
    timedOut_ = true;
    error_code ignored;
    socket_.cancel(ignored);
  }

  asio::awaitable<void> serveRequest(Clock::time_point readDeadline, bool& keepGoing);
  asio::awaitable<void> writeRawError(std::string_view statusAndReason, std::string_view body);
  asio::awaitable<void> lingeringClose();

  tcp::socket socket_;
  asio::steady_timer timer_;
  const Handler& handler_;
  const ServerSettings& settings_;
  beast::flat_buffer buffer_;
  Clock::time_point deadline_;
  Clock::time_point armedFor_;
  std::uint64_t generation_ = 0;
  bool waiting_ = false;
  bool opActive_ = false;
  bool timedOut_ = false;
};

// The body of the request in progress, read from the socket on demand.
class ConnectionBody final : public BodyReader {
 public:
  ConnectionBody(Connection& conn, Parser& parser, Clock::time_point readDeadline, Clock::time_point writeDeadline,
                 bool expectContinue)
      : conn_(conn), parser_(parser), readDeadline_(readDeadline), writeDeadline_(writeDeadline),
        expectContinue_(expectContinue) {}

  asio::awaitable<std::size_t> read(std::span<char> out, error_code& ec) override {
    ec = {};
    if (failed_) {
      ec = failure_;
      co_return 0;
    }
    if (parser_.is_done() || out.empty()) co_return 0;
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      if (!headersSent_) {
        static constexpr std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await conn_.writeAll(line, writeDeadline_);
      }
    }
    for (;;) {
      parser_.setBodyBuffer(out.data(), out.size());
      error_code e = co_await conn_.parse(parser_, readDeadline_, [&] {
        return parser_.bodySpaceLeft() < out.size() || parser_.is_done();
      });
      std::size_t got = out.size() - parser_.bodySpaceLeft();
      parser_.setBodyBuffer(nullptr, 0);
      if (e) {
        failed_ = true;
        failure_ = e;
        ec = e;
        co_return got;
      }
      if (got > 0 || parser_.is_done()) co_return got;
    }
  }

  bool complete() const { return parser_.is_done(); }
  bool failed() const { return failed_; }
  bool expectContinue() const { return expectContinue_; }
  std::optional<std::uint64_t> remaining() const {
    auto left = parser_.content_length_remaining();
    return left ? std::optional<std::uint64_t>(*left) : std::nullopt;
  }
  void headersSent() { headersSent_ = true; }

 private:
  Connection& conn_;
  Parser& parser_;
  Clock::time_point readDeadline_, writeDeadline_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool headersSent_ = false;
  bool failed_ = false;
  error_code failure_;
};

// Frames the handler's reply: the first 2048 body bytes are held back so that
// a short reply goes out whole with Content-Length, a longer one chunked (or
// ended by closing the connection for HTTP/1.0).
class ConnectionReply final : public ReplyWriter {
 public:
  ConnectionReply(Connection& conn, Request& req, ConnectionBody* body, Clock::time_point writeDeadline)
      : conn_(conn), req_(req), body_(body), writeDeadline_(writeDeadline), header_(conn.replyHeaders),
        pending_(conn.replyPending), out_(conn.replyOut) {
    header_.clear();
    pending_.clear();
    isHead_ = req.method == "HEAD";
    std::string_view connection = req.header("Connection");
    wants10KeepAlive_ = !req.atLeast11() && hasToken(connection, "keep-alive");
    wantsClose_ = hasToken(connection, "close");
  }

  HeaderMap& header() override { return statusWritten() ? discarded_ : header_; }

  void writeHeader(int status) override {
    if (status_ != 0 || status < 100 || status > 999) return;
    status_ = status;
  }

  asio::awaitable<void> write(std::string_view bytes) override {
    if (status_ == 0) writeHeader(200);
    if (failed_ || !bodyAllowedForStatus(status_) || bytes.empty()) co_return;
    if (pending_.size() + bytes.size() <= kBufferBeforeChunking) {
      pending_.append(bytes);
      co_return;
    }
    co_await flush(bytes, false);
  }

  // After the handler: whatever is held back goes out, and the reply ends.
  asio::awaitable<void> finish() {
    if (status_ == 0) writeHeader(200);
    return flush({}, true);
  }

  bool closeAfter() const { return closeAfter_ || failed_; }

 private:
  bool statusWritten() const { return status_ != 0; }

  asio::awaitable<void> flush(std::string_view extra, bool final) {
    if (failed_) co_return;
    out_.clear();
    if (!committed_) {
      committed_ = true;
      settleBeforeHead(final);
      // Before the head, which may have to announce the close.
      if (body_ && !body_->complete()) co_await discardUnreadBody();
      if (body_) body_->headersSent();
      buildHead(final);
    }
    std::array<asio::const_buffer, 3> pieces{};
    std::size_t count = 0;
    std::size_t bodySize = pending_.size() + extra.size();
    if (sendsBody_ && bodySize > 0) {
      if (chunked_) {
        std::array<char, 20> size{};
        int n = std::snprintf(size.data(), size.size(), "%zx\r\n", bodySize);
        out_.append(size.data(), static_cast<std::size_t>(n));
      }
      out_.append(pending_);
      pieces[count++] = asio::buffer(out_);
      if (!extra.empty()) pieces[count++] = asio::buffer(extra);
      if (chunked_) pieces[count++] = asio::buffer(std::string_view(final ? "\r\n0\r\n\r\n" : "\r\n"));
    } else {
      if (final && chunked_) out_.append("0\r\n\r\n");
      if (!out_.empty()) pieces[count++] = asio::buffer(out_);
    }
    pending_.clear();
    if (count == 0) co_return;
    if (!conn_.beginOp(writeDeadline_)) {
      failed_ = true;
      co_return;
    }
    auto [ec, n] = co_await asio::async_write(conn_.socket(), pieces, tuple);
    if (conn_.endOp(ec)) failed_ = true;
  }

  // Reads and drops a small unread body so that the connection can serve the
  // next request; gives up on a large one and closes the connection instead.
  asio::awaitable<void> discardUnreadBody() {
    if (!body_ || body_->complete() || closeAfter_) co_return;
    if (body_->expectContinue() || body_->failed()) {
      closeAfter_ = true;
      co_return;
    }
    bool tooBig = false;
    if (auto left = body_->remaining(); left && *left >= kMaxPostHandlerRead) {
      tooBig = true;
    } else {
      std::size_t dropped = 0;
      static thread_local char scratch[16384];
      while (!body_->complete()) {
        error_code ec;
        std::size_t n = co_await body_->read(scratch, ec);
        if (ec) {
          closeAfter_ = true;
          co_return;
        }
        dropped += n;
        if (dropped > kMaxPostHandlerRead) {
          tooBig = true;
          break;
        }
      }
    }
    if (tooBig) {
      closeAfter_ = true;
      header_.set("Connection", "close");
    }
  }

  // Decides from the request and the reply so far whether the connection
  // can serve another request.
  void settleBeforeHead(bool final) {
    HeaderMap& h = header_;
    bool bodyAllowed = bodyAllowedForStatus(status_);
    bool knownLength = h.has("Content-Length") || (final && bodyAllowed && (!isHead_ || !pending_.empty()));
    bool keptAlive10 = wants10KeepAlive_ && (isHead_ || knownLength || !bodyAllowed);
    if (!keptAlive10 && (!req_.atLeast11() || wantsClose_)) closeAfter_ = true;
    if (h.get("Connection") == "close") closeAfter_ = true;
  }

  void buildHead(bool final) {
    HeaderMap& h = header_;
    bool hasCL = h.has("Content-Length");
    std::string contentLength;
    // The whole body is known only when the handler has finished.
    if (final && bodyAllowedForStatus(status_) && !hasCL && (!isHead_ || !pending_.empty())) {
      contentLength = std::to_string(pending_.size());
      hasCL = true;
    }
    std::string_view connection;
    if (wants10KeepAlive_ && (isHead_ || hasCL || !bodyAllowedForStatus(status_)) && !h.has("Connection"))
      connection = "keep-alive";

    if (!bodyAllowedForStatus(status_)) {
      h.del("Content-Length");
      h.del("Transfer-Encoding");
      contentLength.clear();
    }
    bool noBody = isHead_ || !bodyAllowedForStatus(status_);
    h.del("Transfer-Encoding");
    if (noBody || hasCL) {
      chunked_ = false;
    } else if (req_.atLeast11()) {
      chunked_ = true;
      h.del("Content-Length");
    } else {
      closeAfter_ = true;
    }
    sendsBody_ = !noBody;
    if (closeAfter_ && !hasToken(h.get("Connection"), "close")) {
      h.del("Connection");
      connection = req_.atLeast11() ? "close" : "";
    }

    out_.append(req_.atLeast11() ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
    out_.append(std::to_string(status_));
    out_.push_back(' ');
    std::string_view reason = statusPhrase(status_);
    if (reason.empty())
      out_.append("status code " + std::to_string(status_));
    else
      out_.append(reason);
    out_.append("\r\n"sv);
    // In name order, so that the head does not depend on the order of setting.
    auto fields = h.fields();
    std::array<const HeaderMap::Field*, 64> few;
    std::vector<const HeaderMap::Field*> many;
    const HeaderMap::Field** sorted = few.data();
    if (fields.size() > few.size()) {
      many.resize(fields.size());
      sorted = many.data();
    }
    for (std::size_t i = 0; i < fields.size(); ++i) sorted[i] = &fields[i];
    // Insertion sort: stable, and without the scratch buffer of std::stable_sort.
    for (std::size_t i = 1; i < fields.size(); ++i)
      for (std::size_t j = i; j > 0 && sorted[j]->first < sorted[j - 1]->first; --j) std::swap(sorted[j], sorted[j - 1]);
    bool hasDate = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      appendHeaderLine(out_, sorted[i]->first, sorted[i]->second);
      if (equalsIgnoreCase(sorted[i]->first, "Date")) hasDate = true;
    }
    if (!hasDate) appendHeaderLine(out_, "Date", httpDate());
    if (!contentLength.empty()) appendHeaderLine(out_, "Content-Length", contentLength);
    if (!connection.empty()) appendHeaderLine(out_, "Connection", connection);
    if (chunked_) appendHeaderLine(out_, "Transfer-Encoding", "chunked");
    out_.append("\r\n"sv);
  }

  Connection& conn_;
  Request& req_;
  ConnectionBody* body_;
  Clock::time_point writeDeadline_;
  HeaderMap& header_;
  HeaderMap discarded_;
  std::string& pending_;
  std::string& out_;
  int status_ = 0;
  bool isHead_ = false;
  bool wants10KeepAlive_ = false;
  bool wantsClose_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool sendsBody_ = false;
  bool closeAfter_ = false;
  bool failed_ = false;
};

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
    auto [ec, n] = co_await timed(until, [&] { return socket_.async_read_some(asio::buffer(scratch), tuple); });
    if (ec) break;
  }
  socket_.close(ignored);
}

asio::awaitable<void> Connection::serveRequest(Clock::time_point readDeadline, bool& keepGoing) {
  keepGoing = false;
  std::optional<Parser> parser;
  error_code ec;
  requestHeaders.clear();
  int minorVersion = -1;  // set when the request line named HTTP/1.2 to 1.9
  for (;;) {
    parser.emplace(head);
    parser->header_limit(static_cast<std::uint32_t>(settings_.headerLimit));
    parser->body_limit(boost::none);
    // Usually the whole head is already in the buffer: parse it in place.
    ec = {};
    if (buffer_.size() > 0) {
      std::size_t used = parser->put(buffer_.data(), ec);
      buffer_.consume(used);
    }
    if (!parser->is_header_done() && (!ec || ec == http::error::need_more))
      ec = co_await parse(*parser, readDeadline, [&] { return parser->is_header_done(); });
    if (ec != http::error::bad_version || minorVersion >= 0) break;
    // The grammar takes only 1.0 and 1.1; tell a later 1.x (served as 1.1)
    // from another major version (refused) and from a malformed line.
    std::size_t minorAt = 0;
    auto buffered = buffer_.data();
    char* text = static_cast<char*>(buffered.data());
    switch (classifyVersion(std::string_view(text, buffered.size()), minorAt)) {
      case VersionKind::laterMinor:
        // Served as 1.1: the digit is rewritten so that the grammar takes it.
        minorVersion = text[minorAt] - '0';
        text[minorAt] = '1';
        continue;
      case VersionKind::otherMajor:
        co_await writeRawError("505 HTTP Version Not Supported: unsupported protocol version",
                               "505 HTTP Version Not Supported: unsupported protocol version");
        co_return;
      case VersionKind::h2Preface:
      case VersionKind::malformed:
        break;
    }
    break;
  }
  if (ec) {
    if (ec == http::error::header_limit) {
      co_await writeRawError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
    } else if (ec == http::error::bad_transfer_encoding) {
      co_await writeRawError("501 Not Implemented", "Unsupported transfer encoding");
    } else if (ec.category() == error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      co_await writeRawError("400 Bad Request", "400 Bad Request");
    }
    co_return;  // a transport failure or a late header: no reply
  }
  auto writeDeadline = Clock::now() + settings_.writeTimeout;

  std::string_view method = parser->method();
  std::string_view target = parser->target();

  Request req;
  // The request borrows the connection's vector and hands it back at the end.
  struct GiveBack {
    std::vector<std::pair<std::string_view, std::string_view>>& home;
    Request& req;
    ~GiveBack() { home.swap(req.headers); }
  } giveBack{requestHeaders, req};
  req.headers.swap(requestHeaders);
  req.method = method;
  req.versionMajor = 1;
  req.versionMinor = minorVersion >= 0 ? minorVersion : static_cast<int>(parser->version() % 10);
  if (!splitTarget(method, target, req)) {
    co_await writeRawError("400 Bad Request", "400 Bad Request");
    co_return;
  }
  parser->fields(req.headers);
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
  if (transferEncodings > 1 || (transferEncodings == 1 && !equalsIgnoreCase(transferEncoding, "chunked"))) {
    co_await writeRawError("501 Not Implemented", "Unsupported transfer encoding");
    co_return;
  }
  auto badRequest = [&](std::string_view why) -> asio::awaitable<void> {
    std::string text = "400 Bad Request: ";
    text.append(why);
    co_await writeRawError(text, text);
  };
  if (req.atLeast11() && hosts == 0 && method != "CONNECT") {
    co_await badRequest("missing required Host header");
    co_return;
  }
  if (hosts == 1 && !validHostHeader(host)) {
    co_await badRequest("malformed Host header");
    co_return;
  }
  if (hosts > 1) {
    co_await badRequest("too many Host headers");
    co_return;
  }

  bool hasBody = !parser->is_done();
  std::string_view expect = req.header("Expect");
  bool expectContinue = hasToken(expect, "100-continue");
  std::optional<ConnectionBody> body;
  if (hasBody) {
    body.emplace(*this, *parser, readDeadline, writeDeadline, expectContinue && req.atLeast11());
    req.body = &*body;
  }
  ConnectionReply reply(*this, req, body ? &*body : nullptr, writeDeadline);

  if (!expectContinue && !expect.empty()) {
    reply.header().set("Connection", "close");
    reply.writeHeader(417);
  } else {
    try {
      co_await handler_(reply, req);
    } catch (const std::exception&) {
      // A handler that fails unexpectedly costs its own connection only.
      co_return;
    }
  }
  co_await reply.finish();
  if (reply.closeAfter()) {
    co_await lingeringClose();
    co_return;
  }
  keepGoing = true;
}

asio::awaitable<void> Connection::run(Clock::time_point accepted) {
  try {
    Clock::time_point readDeadline = accepted + settings_.readTimeout;
    for (;;) {
      bool keepGoing = false;
      co_await serveRequest(readDeadline, keepGoing);
      if (!keepGoing) break;
      if (buffer_.capacity() > 65536 && buffer_.size() < 4096) buffer_.shrink_to_fit();
      // Idle: the next request's first bytes must come within the read limit,
      // and the whole request within the same span after them.
      auto idleDeadline = Clock::now() + settings_.readTimeout;
      bool open = true;
      while (buffer_.size() < 4) {  // a pipelined request is already here
        if (!beginOp(idleDeadline)) {
          open = false;
          break;
        }
        auto [readError, n] = co_await socket_.async_read_some(buffer_.prepare(4096), tuple);
        if (endOp(readError)) {
          open = false;
          break;
        }
        buffer_.commit(n);
      }
      if (!open) break;
      readDeadline = Clock::now() + settings_.readTimeout;
    }
  } catch (const std::exception&) {
  }
  error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
}

bool isTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EINTR: case EMFILE: case ENFILE: case ECONNRESET: case ECONNABORTED:
    case EAGAIN: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::string formatDelay(std::chrono::milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  if (d.count() >= 1000) return std::to_string(d.count() / 1000.0) + "s";
  return std::to_string(d.count()) + "ms";
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const std::vector<asio::any_io_executor>& workers,
                                 const std::string& address, const Handler& handler, const ServerSettings& settings,
                                 std::string& failure) {
  auto executor = co_await asio::this_coro::executor;
  std::size_t next = 0;
  std::chrono::milliseconds delay{0};
  asio::steady_timer pause(executor);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(workers[next], tuple);
    if (ec) {
      if (isTemporaryAcceptError(ec)) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2;
        if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
        logLine("http: Accept error: accept tcp " + address + ": accept: " + systemErrorText(ec) + "; retrying in " +
                formatDelay(delay));
        pause.expires_after(delay);
        co_await pause.async_wait(tuple);
        continue;
      }
      failure = "accept tcp " + address + ": accept: " + systemErrorText(ec);
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    next = (next + 1) % workers.size();
    setCloseOnExec(socket.native_handle());
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket), handler, settings);
    auto accepted = Clock::now();
    asio::co_spawn(conn->socket().get_executor(), [conn, accepted]() -> asio::awaitable<void> { co_await conn->run(accepted); },
                   asio::detached);
  }
}

// Runs the context, polling for a while after each event before it sleeps:
// a hop waits twice per exchange (for the target's answer, then for the
// page's next request), both mostly come within a few tens of microseconds,
// and falling asleep and being woken costs more than that on many machines.
void runPollingBeforeSleep(asio::io_context& context, std::chrono::microseconds window) {
  auto until = Clock::now() + window;
  while (!context.stopped()) {
    if (context.poll() > 0) {
      until = Clock::now() + window;
    } else if (Clock::now() >= until) {
      context.run_one();
      until = Clock::now() + window;
    } else {
      // Whatever else wants this processor goes first: polling must not
      // slow the page or the target down where they share it.
      std::this_thread::yield();
    }
  }
}

}  // namespace

std::string listenAndServe(const std::string& host, const std::string& portText, Handler handler,
                           const ServerSettings& settings) {
  std::string error;
  auto port = resolvePort(host, portText, error);
  if (!port) return error;
  std::string address = host + ":" + portText;

  // One single-threaded context per thread: a connection lives on one thread,
  // so nothing about it needs a lock or a strand.
  unsigned threads = std::max(1u, settings.threads);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::any_io_executor> executors;
  for (unsigned i = 0; i < threads; ++i) {
    // A socket is only ever used on its own context's thread, so its
    // operations need no lock; posts from other threads stay locked.
    contexts.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    executors.push_back(contexts.back()->get_executor());
  }
  auto& ioc = *contexts.front();
  tcp::acceptor acceptor(ioc);
  error_code ec;
  auto ip = asio::ip::make_address_v4(host, ec);
  if (ec) return "listen tcp: address " + address + ": " + systemErrorText(ec);
  tcp::endpoint endpoint(ip, *port);
  if (acceptor.open(tcp::v4(), ec); ec) return "listen tcp " + address + ": socket: " + systemErrorText(ec);
  setCloseOnExec(acceptor.native_handle());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return "listen tcp " + address + ": bind: " + systemErrorText(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return "listen tcp " + address + ": listen: " + systemErrorText(ec);

  std::string failure;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await acceptLoop(acceptor, executors, address, handler, settings, failure);
        for (auto& c : contexts) c->stop();
      },
      asio::detached);
  // An exception that escapes a completion handler costs that handler only;
  // the thread goes back to serving.
  auto window = std::thread::hardware_concurrency() > 1 ? settings.pollBeforeSleep : std::chrono::microseconds(0);
  auto serve = [window](asio::io_context& context) {
    auto work = asio::make_work_guard(context);
    for (;;) {
      try {
        if (window.count() > 0) {
          runPollingBeforeSleep(context, window);
        } else {
          context.run();
        }
        return;
      } catch (const std::exception&) {
      }
    }
  };
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back(serve, std::ref(*contexts[i]));
  serve(ioc);
  for (auto& w : workers) w.join();
  return failure.empty() ? "server stopped" : failure;
}

}  // namespace qv
