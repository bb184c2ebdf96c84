// HTTP/1.1 over plain TCP, straight to the target, with a pool of kept-alive
// connections for each io_context.
#include "platform/http/client/direct_client.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <memory>
#include <optional>

#include "platform/base/ascii.hpp"
#include "platform/base/io_context_of.hpp"
#include "platform/http/client/client_rules.hpp"
#include "platform/http/client/direct_pool.hpp"
#include "platform/http/client/response_reader.hpp"
#include "platform/http/deadline.hpp"
#include "platform/http/body_pipe.hpp"
#include "platform/http/body_sink.hpp"
#include "platform/http/gzip_decoder.hpp"
#include "platform/http/http_tokens.hpp"
#include "platform/http/socket_options.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeadLimit = 1 << 20;

// The request target: the path and query, "/" when the URL has neither.
std::string_view requestTarget(std::string_view url, std::size_t pathAt) {
  return pathAt < url.size() ? url.substr(pathAt) : std::string_view("/");
}

bool hasDotSegment(std::string_view path) {
  std::string_view segments = path.substr(0, path.find('?'));
  for (std::size_t at = 0; at < segments.size();) {
    std::size_t next = segments.find('/', at + 1);
    std::string_view segment =
        segments.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    if (segment == "." || segment == "..") return true;
    at = next == std::string_view::npos ? segments.size() : next;
  }
  return false;
}

// Only hosts that need no name lookup: a lookup that hangs must hold up no
// other exchange, and curl runs each of its lookups on a thread of its own.
// An address the page gave for the host is taken as it is.
bool findEndpoints(const boost::urls::url_view& url, const std::string& connectAddress, std::uint16_t port,
                   DirectTarget& t) {
  namespace urls = boost::urls;
  t.endpointCount = 1;
  if (!connectAddress.empty()) {
    error_code ec;
    auto address = asio::ip::make_address(connectAddress, ec);
    if (ec) return false;
    t.endpoints[0] = {address, port};
  } else if (url.host_type() == urls::host_type::ipv4) {
    t.endpoints[0] = {asio::ip::address_v4(url.host_ipv4_address().to_bytes()), port};
  } else if (url.host_type() == urls::host_type::ipv6) {
    t.endpoints[0] = {asio::ip::address_v6(url.host_ipv6_address().to_bytes()), port};
  } else if (url.host_type() == urls::host_type::name && equalsIgnoreCase(url.encoded_host(), "localhost")) {
    t.endpoints = {tcp::endpoint(asio::ip::address_v6::loopback(), port),
                   tcp::endpoint(asio::ip::address_v4::loopback(), port)};
    t.endpointCount = 2;
  } else {
    return false;
  }
  return true;
}

// The request line and fields: Host first, then the given fields in their
// order, then what the request itself calls for.
std::string requestHead(const ClientRequest& r, std::string_view path, std::string_view hostField) {
  std::string head;
  head.reserve(256);
  head.append(r.method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(hostField).append("\r\n");
  for (auto& [name, value] : r.headers) {
    if (!sendsField(name, value)) continue;
    head.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  }
  if (r.askGzip) head.append("Accept-Encoding: gzip\r\n");
  if (sendsBody(r))
    head.append("Content-Length: ").append(std::to_string(r.body ? r.body->size() : 0)).append("\r\n");
  head.append("\r\n");
  return head;
}

bool asksToClose(const ClientRequest& r) {
  for (auto& [name, value] : r.headers)
    if (equalsIgnoreCase(name, "Connection") && hasToken(value, "close")) return true;
  return false;
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// One hop: connect or reuse, write the request, read the head, read the
// body, keep the connection. Every socket operation runs under the
// exchange's one time limit.
class DirectExchange {
 public:
  // The request and the target outlive the exchange.
  DirectExchange(const asio::any_io_executor& executor, asio::io_context& io, const ClientRequest& request,
                 const DirectTarget& target)
      : executor_(executor), pool_(asio::use_service<ConnectionPool>(io)),
        request_(request), target_(target), hostField_(target.hostField),
        poolKey_(request.connectAddress.empty() ? hostField_ : hostField_ + " at " + request.connectAddress),
        head_(requestHead(request_, requestTarget(request_.url, target.pathAt), hostField_)),
        isHead_(request_.method == "HEAD"),
        body_(!isHead_ && request_.body ? std::string_view(*request_.body) : std::string_view{}),
        deadline_(executor) {}

  asio::awaitable<ClientResponse> run();

 private:
  asio::awaitable<void> exchange();
  // What reading a head gave: the head, or how it failed.
  struct HeadOutcome {
    std::optional<ResponseHead> head;
    error_code failure;
    bool answered = false;  // any byte at all, interim replies included
  };

  asio::awaitable<bool> connectOrReuse(bool mayReuse, bool& reused);
  asio::awaitable<bool> connect();
  asio::awaitable<error_code> writeRequest();
  asio::awaitable<HeadOutcome> readHead();
  void failHead(const HeadOutcome& outcome, const error_code& writeError);
  bool startBody(ResponseHead& head);
  asio::awaitable<void> readBody();
  std::optional<std::string_view> bodyBytesOf(std::string_view piece);
  asio::awaitable<bool> takeBodyInTurns(std::string_view piece);
  // The body is over: what it came to, and the last word to a stream.
  void endBody();
  // The connection goes back to the pool when nothing of it is left unread.
  void keepConnection();

  // One read under the limit into the connection's buffer.
  asio::awaitable<std::pair<error_code, std::size_t>> readSome();
  // Where reads go: the connection's buffer, or for a stream a larger one
  // of the exchange's, so that a fast target is read in fewer turns.
  char* readAt() { return streamBuffer_ ? streamBuffer_.get() : c_->buffer.get(); }
  asio::mutable_buffer readBuffer() {
    return asio::buffer(readAt(), streamBuffer_ ? kStreamReadSize : kDirectReadSize);
  }
  static constexpr std::size_t kStreamReadSize = 256 * 1024;
  std::unique_ptr<char[]> streamBuffer_;
  // Whether the page's departure cancelled the exchange: the operation it
  // awaited then ended, and no other starts.
  bool cancelled() const { return cancellation_.cancelled() != asio::cancellation_type::none; }

  asio::any_io_executor executor_;
  ConnectionPool& pool_;
  const ClientRequest& request_;
  const DirectTarget& target_;
  const std::string& hostField_;
  // Pooled connections are found by where they lead: the Host field, and the
  // page's address for it when it gave one.
  const std::string poolKey_;
  const std::string head_;
  const bool isHead_;
  const std::string_view body_;
  const Clock::time_point start_ = Clock::now();
  Deadline deadline_;
  std::shared_ptr<DirectConnection> c_;
  std::string received_;  // the head, then whatever followed it
  ClientResponse response_;
  // The body's state once the head is in.
  BodyFraming framing_;
  std::uint64_t remaining_ = 0;
  ChunkedDecoder chunks_;
  std::string unchunked_;
  std::optional<BodySink> sink_;  // from the head on
  bool streaming_ = false;        // the body goes on through the request's pipe
  bool decoding_ = false;
  bool whole_ = false;
  // When the phases began and ended, for a page that asks.
  struct Moments {
    Clock::time_point connectStart, connected, requestStart, firstByte;
  } at_;
  bool reused_ = false;
  asio::cancellation_state cancellation_;  // the awaiting coroutine's
  std::string httpVersion_;
  std::string peerText_;  // empty until a connection is had
  void recordDetails();
};

asio::awaitable<std::pair<error_code, std::size_t>> DirectExchange::readSome() {
  if (cancelled()) co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
  // A streamed body has no end in time, only a limit on the target's silence.
  auto limit = streaming_ ? Clock::now() + request_.idleLimit : request_.deadline;
  if (!deadline_.begin(limit)) co_return std::pair{error_code(asio::error::timed_out), std::size_t{0}};
  auto [ec, n] = co_await c_->socket.async_read_some(readBuffer(), kAsTuple);
  co_return std::pair{deadline_.end(ec), std::size_t(n)};
}

asio::awaitable<bool> DirectExchange::connect() {
  error_code last;
  const auto connectBy = std::min(request_.deadline, Clock::now() + request_.connectLimit);
  for (std::size_t i = 0; i < target_.endpointCount && !deadline_.expired() && !cancelled(); ++i) {
    auto c = std::make_shared<DirectConnection>(executor_);
    if (c->socket.open(target_.endpoints[i].protocol(), last); last) continue;
    setCloseOnExec(c->socket.native_handle());
    deadline_.watch(c->socket);
    if (!deadline_.begin(connectBy)) break;
    auto [connectError] = co_await c->socket.async_connect(target_.endpoints[i], kAsTuple);
    last = deadline_.end(connectError);
    if (!last) {
      error_code ignored;
      c->socket.set_option(tcp::no_delay(true), ignored);
      c->socket.non_blocking(true, ignored);  // for the quick check before reuse
      c->peer = target_.endpoints[i];
      c_ = std::move(c);
      co_return true;
    }
  }
  const std::string& where = target_.where;
  if (cancelled()) {
    response_.error = kPageGone;
  } else if (deadline_.expired() && Clock::now() >= request_.deadline) {
    response_.error = "Connection to " + where + " timed out" + std::string(kAwaitingHeadersNote);
    response_.timedOut = true;
  } else if (deadline_.expired()) {
    // In libcurl's words, so that both clients tell it alike.
    response_.error = "Failed to connect to " + where + " after " + std::to_string(request_.connectLimit.count()) +
                      " ms: Timeout was reached";
  } else {
    response_.error = "Failed to connect to " + where + ": " + last.message();
  }
  co_return false;
}

asio::awaitable<bool> DirectExchange::connectOrReuse(bool mayReuse, bool& reused) {
  c_ = mayReuse ? pool_.take(poolKey_) : nullptr;
  reused = reused_ = c_ != nullptr;
  if (reused) {
    deadline_.watch(c_->socket);
    co_return true;
  }
  at_.connectStart = Clock::now();
  bool connected = co_await connect();
  at_.connected = Clock::now();
  co_return connected;
}

asio::awaitable<error_code> DirectExchange::writeRequest() {
  at_.requestStart = Clock::now();
  std::array<asio::const_buffer, 2> out{asio::buffer(head_), asio::buffer(body_)};
  if (cancelled()) co_return error_code(asio::error::operation_aborted);
  if (!deadline_.begin(request_.deadline)) co_return error_code(asio::error::timed_out);
  auto [ec, written] = co_await asio::async_write(c_->socket, out, kAsTuple);
  co_return deadline_.end(ec);
}

asio::awaitable<DirectExchange::HeadOutcome> DirectExchange::readHead() {
  // Read even when the request did not go out whole: a target may answer
  // and close before it has taken all of it.
  HeadOutcome outcome;
  received_.clear();
  std::size_t headEnd = std::string::npos;
  for (;;) {
    // Interim replies (100 Continue and the like) are passed over.
    if (headEnd != std::string::npos) {
      // A head of thousands of lines is read in slices, the thread's other
      // work running between them.
      ResponseHeadParser parser(std::string_view(received_).substr(0, headEnd));
      while (!parser.takeLines(kHeadLinesInATurn)) co_await asio::post(executor_, asio::use_awaitable);
      auto parsed = parser.result();
      if (!parsed) {
        response_.error = parsed.error();
        co_return outcome;
      }
      received_.erase(0, headEnd);
      if (parsed->status >= 200 || parsed->status == 101) {
        outcome.head = std::move(*parsed);
        co_return outcome;
      }
      headEnd = findHeadEnd(received_);
      continue;
    }
    if (received_.size() > kHeadLimit) {
      response_.error = "the response head is too large";
      co_return outcome;
    }
    std::size_t from = received_.size() > 2 ? received_.size() - 2 : 0;
    auto [readError, n] = co_await readSome();
    if (readError) {
      outcome.failure = readError;
      co_return outcome;
    }
    received_.append(c_->buffer.get(), n);
    if (!outcome.answered) at_.firstByte = Clock::now();
    outcome.answered = true;
    headEnd = findHeadEnd(received_, from);
  }
}

void DirectExchange::failHead(const HeadOutcome& outcome, const error_code& writeError) {
  if (cancelled()) {
    response_.error = kPageGone;
  } else if (deadline_.expired()) {
    response_.timedOut = true;
    response_.error = timedOutText(since(start_), received_.size()) + std::string(kAwaitingHeadersNote);
  } else if (writeError && !outcome.answered) {
    response_.error = "Send failure: " + writeError.message();
  } else if (outcome.failure == asio::error::eof) {
    response_.error = outcome.answered ? "the response ended inside its head" : "Empty reply from server";
  } else {
    response_.error = "Recv failure: " + outcome.failure.message();
  }
}

bool DirectExchange::startBody(ResponseHead& head) {
  auto framing = frameBody(head, isHead_);
  if (!framing) {
    response_.error = framing.error();
    return false;
  }
  framing_ = *framing;
  response_.status = head.status;
  response_.statusText = std::move(head.statusText);
  response_.headers = std::move(head.headers);
  response_.headersAt = Clock::now();
  httpVersion_ = head.http10 ? "1.0" : "1.1";
  using Kind = BodyFraming::Kind;
  decoding_ = request_.askGzip && saysGzip(response_.headers);
  streaming_ = openBodySink(request_, response_, sink_, decoding_ && framing_.kind != Kind::none);
  if (streaming_) {
    streamBuffer_ = std::make_unique_for_overwrite<char[]>(kStreamReadSize);
    StreamHead streamHead{response_.status, response_.statusText, response_.headers, response_.headersAt};
    if (decoding_) dropEncodingFields(streamHead.headers);
    request_.stream->begin(std::move(streamHead));
  }
  remaining_ = framing_.length;
  // Bytes beyond the body (a body sent for HEAD, say) are dropped, as other
  // clients do; any that come later fail the check before reuse.
  whole_ = framing_.kind == Kind::none || (framing_.kind == Kind::length && remaining_ == 0);
  return true;
}

// What of a piece off the connection belongs to the body, by its framing,
// its chunks undone; nothing when the framing is broken.
std::optional<std::string_view> DirectExchange::bodyBytesOf(std::string_view piece) {
  switch (framing_.kind) {
    case BodyFraming::Kind::none:
      return std::string_view{};
    case BodyFraming::Kind::length: {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, piece.size()));
      remaining_ -= take;
      whole_ = remaining_ == 0;
      return piece.substr(0, take);
    }
    case BodyFraming::Kind::chunked:
      unchunked_.clear();
      if (!chunks_.feed(piece, unchunked_)) {
        response_.bodyError = chunks_.error();
        return std::nullopt;
      }
      whole_ = chunks_.done();
      return std::string_view(unchunked_);
    case BodyFraming::Kind::untilClose:
      return piece;
  }
  return std::string_view{};
}

// Takes one piece of the body as it came off the connection; false when the
// body cannot go on (its coding is damaged, or it reached its bound). A gzip
// piece may inflate a thousandfold: what it makes in a turn is bounded, and
// the thread's other work runs between turns, so that a bomb never holds up
// the other exchanges and replies of this thread.
asio::awaitable<bool> DirectExchange::takeBodyInTurns(std::string_view piece) {
  auto bytes = bodyBytesOf(piece);
  if (!bytes) co_return false;
  const std::uint64_t turn = sink_->inflating() ? kInflatedInATurn : UINT64_MAX;
  for (std::string_view rest = *bytes; !rest.empty();) {
    auto took = sink_->takeSome(rest, turn);
    if (!took) {
      response_.bodyError = sink_->error();
      co_return false;
    }
    rest.remove_prefix(*took);
    if (streaming_) {
      // Sent on at once; a pipe the page does not drain stops the reading.
      request_.stream->arrived();
      if (request_.stream->full()) co_await request_.stream->room();
      if (request_.stream->abandoned() || cancelled()) co_return false;
    } else if (!rest.empty()) {
      co_await asio::post(executor_, asio::use_awaitable);
    }
  }
  co_return true;
}

asio::awaitable<void> DirectExchange::readBody() {
  // The bytes after the head come first, then what the socket gives.
  if (!received_.empty() && !co_await takeBodyInTurns(received_)) co_return;
  while (!whole_) {
    auto [readError, n] = co_await readSome();
    if (!readError) {
      if (!co_await takeBodyInTurns(std::string_view(readAt(), n))) co_return;
      continue;
    }
    using Kind = BodyFraming::Kind;
    if (cancelled()) {
      response_.bodyError = kPageGone;
    } else if (deadline_.expired() && streaming_) {
      response_.timedOut = true;
      response_.bodyError = idleText(request_.idleLimit);
    } else if (deadline_.expired()) {
      response_.timedOut = true;
      response_.bodyError = "time limit exceeded while reading the body";
    } else if (readError == asio::error::eof && framing_.kind == Kind::untilClose) {
      whole_ = true;
    } else if (readError == asio::error::eof && framing_.kind == Kind::length) {
      response_.bodyError = "transfer closed with " + std::to_string(remaining_) + " bytes remaining to read";
    } else if (readError == asio::error::eof) {
      response_.bodyError = "transfer closed with outstanding read data remaining";
    } else {
      response_.bodyError = "Recv failure: " + readError.message();
    }
    co_return;
  }
}

void DirectExchange::endBody() {
  if (sink_->inflating() && whole_ && !sink_->gzipEnded() && response_.bodyError.empty())
    response_.bodyError = kGzipCutShort;
  if (decoding_) dropEncodingFields(response_.headers);
  if (streaming_) request_.stream->arrived();
}

void DirectExchange::keepConnection() {
  if (whole_ && framing_.reusable && response_.bodyError.empty() && !deadline_.expired() && !asksToClose(request_))
    pool_.give(poolKey_, std::move(c_));
}

void DirectExchange::recordDetails() {
  if (!request_.wantDetails) return;
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  auto span = [](Clock::time_point from, Clock::time_point to) {
    return from == Clock::time_point{} || to < from ? microseconds{} : duration_cast<microseconds>(to - from);
  };
  const auto end = Clock::now();
  HopDetails& d = response_.details.emplace();
  d.httpVersion = httpVersion_;
  d.reusedConnection = reused_;
  d.remoteAddress = std::move(peerText_);
  // No lookup and no TLS on this client's hops.
  d.timings.connect = reused_ ? microseconds{} : span(at_.connectStart, at_.connected);
  const auto headEnd = response_.headersAt == Clock::time_point{} ? end : response_.headersAt;
  d.timings.firstByte = span(at_.requestStart, at_.firstByte == Clock::time_point{} ? headEnd : at_.firstByte);
  d.timings.download = response_.error.empty() ? span(at_.firstByte, end) : microseconds{};
  d.timings.total = span(start_, end);
}

asio::awaitable<ClientResponse> DirectExchange::run() {
  // The page's departure cancels the operation in progress; a cancelled
  // connection is never handed back, so its socket closes with the exchange.
  cancellation_ = co_await asio::this_coro::cancellation_state;
  co_await exchange();
  recordDetails();
  co_return std::move(response_);
}

asio::awaitable<void> DirectExchange::exchange() {
  std::optional<ResponseHead> head;
  for (int attempt = 0; !head; ++attempt) {
    bool reused = false;
    if (!co_await connectOrReuse(attempt == 0, reused)) co_return;
    if (request_.wantDetails) peerText_ = peerTextOf(*c_);
    error_code writeError = co_await writeRequest();
    HeadOutcome outcome = co_await readHead();
    if (!response_.error.empty()) co_return;
    head = std::move(outcome.head);
    if (head) break;
    // A kept connection that the target closed meanwhile: once more on a
    // fresh one, since nothing of this request was answered.
    if (reused && !outcome.answered && !deadline_.expired() && !cancelled()) continue;
    failHead(outcome, writeError);
    co_return;
  }
  if (!startBody(*head)) co_return;
  co_await readBody();
  endBody();
  keepConnection();
  co_return;
}

}  // namespace

std::optional<DirectTarget> directTargetFor(const ClientRequest& request) {
  if (!request.proxy.empty() || request.httpVersion == HttpVersionChoice::http2) return std::nullopt;
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  // The parser keeps a port past 65535 in 16 bits: the text is read here.
  unsigned long port = 80;
  if (std::string_view text = url.port(); !text.empty()) {
    if (text.size() > 5 || (port = std::stoul(std::string(text))) == 0 || port > 65535) return std::nullopt;
  }
  DirectTarget t;
  t.pathAt = static_cast<std::size_t>(url.encoded_path().data() - request.url.data());
  // The general client squashes dot segments; such paths stay with it.
  if (!findEndpoints(url, request.connectAddress, static_cast<std::uint16_t>(port), t) ||
      hasDotSegment(requestTarget(request.url, t.pathAt)))
    return std::nullopt;
  t.hostField = url.encoded_host();
  if (port != 80) t.hostField.append(":").append(std::to_string(port));
  t.where = std::string(url.encoded_host_address()) + " port " + std::to_string(port);
  return t;
}

asio::awaitable<ClientResponse> performDirectExchange(ClientRequest request, DirectTarget target) {
  auto executor = co_await asio::this_coro::executor;
  auto* io = ioContextOf(executor);
  if (!io) {
    ClientResponse response;
    response.error = "the exchange must run on an io_context";
    co_return response;
  }
  DirectExchange exchange(executor, *io, request, target);
  co_return co_await exchange.run();
}

asio::awaitable<ClientResponse> performDirectExchange(ClientRequest request) {
  auto target = directTargetFor(request);
  if (!target) {
    ClientResponse response;
    response.error = "unsupported URL " + request.url;
    co_return response;
  }
  co_return co_await performDirectExchange(std::move(request), std::move(*target));
}

}  // namespace qv
