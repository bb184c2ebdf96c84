// HTTP/1.1 over plain TCP, straight to the target, with a pool of kept-alive
// connections for each io_context.
#include "platform/plain_http_client.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <memory>
#include <optional>

#include "platform/ascii_text.hpp"
#include "platform/gzip_decoder.hpp"
#include "platform/request_line.hpp"
#include "platform/response_reader.hpp"
#include "platform/socket_options.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 16384;
constexpr std::size_t kHeadLimit = 1 << 20;
constexpr std::size_t kPooledConnections = 100;
constexpr auto kIdleLimit = std::chrono::seconds(118);

bool isDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The parts of an http URL in wire form, as views into it.
struct Target {
  std::array<tcp::endpoint, 2> endpoints;  // tried in this order
  std::size_t endpointCount = 0;
  std::string_view host;  // an IPv6 address without brackets
  bool bracketed = false;
  std::uint16_t port = 80;
  std::string_view path;  // the request target

  // The Host field, without ":80"; it also finds pooled connections.
  std::string hostField() const {
    std::string field = bracketed ? "[" + std::string(host) + "]" : std::string(host);
    if (port != 80) field.append(":").append(std::to_string(port));
    return field;
  }
};

// The parts of the URL, or nothing when the plain client does not serve it.
std::optional<Target> splitTarget(std::string_view url) {
  if (url.substr(0, 7) != "http://") return std::nullopt;
  url.remove_prefix(7);
  std::size_t end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, end);
  Target t;
  t.path = end == std::string_view::npos ? std::string_view("/") : url.substr(end);
  t.host = authority;
  std::string_view port;
  t.bracketed = !authority.empty() && authority[0] == '[';
  if (t.bracketed) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    t.host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (t.host.empty() || !isDigits(port) || port.size() > 5) return std::nullopt;
  unsigned number = port.empty() ? 80 : static_cast<unsigned>(std::stoul(std::string(port)));
  if (number == 0 || number > 65535) return std::nullopt;
  t.port = static_cast<std::uint16_t>(number);
  // Only hosts that need no name lookup: a lookup that hangs must hold up no
  // other exchange, and curl runs each of its lookups on a thread of its own.
  error_code ec;
  if (equalsIgnoreCase(t.host, "localhost") && !t.bracketed) {
    t.endpoints = {tcp::endpoint(asio::ip::address_v6::loopback(), t.port),
                   tcp::endpoint(asio::ip::address_v4::loopback(), t.port)};
    t.endpointCount = 2;
  } else if (t.bracketed) {
    auto address = asio::ip::make_address_v6(std::string(t.host), ec);
    if (ec || address.scope_id() != 0) return std::nullopt;
    t.endpoints[0] = {address, t.port};
    t.endpointCount = 1;
  } else {
    auto address = asio::ip::make_address_v4(std::string(t.host), ec);
    if (ec) return std::nullopt;
    t.endpoints[0] = {address, t.port};
    t.endpointCount = 1;
  }
  // The general client squashes dot segments; such paths stay with it.
  std::string_view segments = t.path.substr(0, t.path.find('?'));
  for (std::size_t at = 0; at < segments.size();) {
    std::size_t next = segments.find('/', at + 1);
    std::string_view segment = segments.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    if (segment == "." || segment == "..") return std::nullopt;
    at = next == std::string_view::npos ? segments.size() : next;
  }
  return t;
}

// The request line and fields: Host first, then the given fields in their
// order, then what the request itself calls for.
std::string requestHead(const ClientRequest& r, std::string_view path, std::string_view hostField) {
  std::string head;
  head.reserve(256);
  head.append(r.method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(hostField).append("\r\n");
  for (auto& [name, value] : r.headers) {
    if (value.empty()) {
      if (!equalsIgnoreCase(name, "User-Agent")) head.append(name).append(":\r\n");
      continue;
    }
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (r.askGzip) head.append("Accept-Encoding: gzip\r\n");
  const std::string& m = r.method;
  if (m != "HEAD" && (r.body || m == "POST" || m == "PUT" || m == "PATCH"))
    head.append("Content-Length: ").append(std::to_string(r.body ? r.body->size() : 0)).append("\r\n");
  head.append("\r\n");
  return head;
}

bool asksToClose(const ClientRequest& r) {
  for (auto& [name, value] : r.headers)
    if (equalsIgnoreCase(name, "Connection") && hasToken(value, "close")) return true;
  return false;
}

struct Connection {
  explicit Connection(const asio::any_io_executor& executor) : socket(executor) {}
  tcp::socket socket;
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
};

// Whether a kept connection is still open and quiet: a target that closed it
// has left an end of stream to read.
bool stillOpen(Connection& c) {
  char byte;
  error_code ec;
  c.socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  return ec == asio::error::would_block;
}

// The kept-alive connections of one io_context; only its thread uses them.
class ConnectionPool : public asio::execution_context::service {
 public:
  using key_type = ConnectionPool;
  static inline asio::execution_context::id id;
  explicit ConnectionPool(asio::execution_context& context)
      : asio::execution_context::service(context), sweep_(static_cast<asio::io_context&>(context)) {}

  std::shared_ptr<Connection> take(const std::string& key) {
    dropExpired();
    for (std::size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i].key != key) continue;
      auto c = std::move(idle_[i].connection);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      if (stillOpen(*c)) return c;
    }
    return nullptr;
  }

  void give(std::string key, std::shared_ptr<Connection> c) {
    if (idle_.size() >= kPooledConnections) idle_.pop_front();
    idle_.push_back({std::move(key), std::move(c), Clock::now()});
    if (!sweeping_) sweepLater();
  }

 private:
  struct Idle {
    std::string key;
    std::shared_ptr<Connection> connection;
    Clock::time_point since;
  };
  void dropExpired() {
    auto now = Clock::now();
    while (!idle_.empty() && now - idle_.front().since > kIdleLimit) idle_.pop_front();
  }
  // Idle connections are closed after a while without use, also when no
  // exchange comes along to notice.
  void sweepLater() {
    sweeping_ = true;
    sweep_.expires_after(kIdleLimit);
    sweep_.async_wait([this](error_code ec) {
      sweeping_ = false;
      if (ec) return;
      dropExpired();
      if (!idle_.empty()) sweepLater();
    });
  }
  void shutdown() override {
    idle_.clear();
    sweep_.cancel();
  }
  std::deque<Idle> idle_;  // the longest idle first
  asio::steady_timer sweep_;
  bool sweeping_ = false;
};

// The exchange's one time limit: when it runs out, the connection the
// exchange waits on is closed, which ends that wait with an error.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, Clock::time_point at)
      : timer_(executor, at), state_(std::make_shared<State>()) {
    timer_.async_wait([state = state_](error_code ec) {
      if (ec) return;
      state->expired = true;
      error_code ignored;
      if (state->connection) state->connection->socket.close(ignored);
    });
  }
  ~Deadline() {
    state_->connection.reset();
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void guard(std::shared_ptr<Connection> c) { state_->connection = std::move(c); }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool expired = false;
    std::shared_ptr<Connection> connection;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

asio::awaitable<std::shared_ptr<Connection>> connect(const asio::any_io_executor& executor, const Target& t,
                                                     Deadline& deadline, std::string& error) {
  error_code last;
  for (std::size_t i = 0; i < t.endpointCount && !deadline.expired(); ++i) {
    auto c = std::make_shared<Connection>(executor);
    if (c->socket.open(t.endpoints[i].protocol(), last); last) continue;
    setCloseOnExec(c->socket.native_handle());
    deadline.guard(c);
    auto [connectError] = co_await c->socket.async_connect(t.endpoints[i], kAsTuple);
    if (!connectError) {
      error_code ignored;
      c->socket.set_option(tcp::no_delay(true), ignored);
      c->socket.non_blocking(true, ignored);  // for the quick check before reuse
      co_return c;
    }
    last = connectError;
  }
  std::string where = std::string(t.host) + " port " + std::to_string(t.port);
  error = deadline.expired() ? "Connection to " + where + " timed out" : "Failed to connect to " + where + ": " + last.message();
  co_return nullptr;
}

// Where the body's bytes go: decompressed first when the client asked for
// gzip and got it.
struct BodySink {
  ClientResponse& response;
  std::unique_ptr<GzipDecoder> gzip;
  bool put(std::string_view piece) {
    if (!gzip) {
      response.body.append(piece);
      return true;
    }
    if (gzip->feed(piece.data(), piece.size(), response.body)) return true;
    response.bodyError = gzip->error();
    return false;
  }
};

std::string timedOutText(Clock::time_point start, std::size_t received) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return "Operation timed out after " + std::to_string(ms) + " milliseconds with " + std::to_string(received) +
         " bytes received";
}

}  // namespace

bool servesPlainly(const ClientRequest& request) {
  return request.proxy.empty() && splitTarget(request.url).has_value();
}

asio::awaitable<ClientResponse> performPlainExchange(ClientRequest request) {
  const auto start = Clock::now();
  auto executor = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<ConnectionPool>(asio::query(executor, asio::execution::context));
  ClientResponse response;
  auto target = splitTarget(request.url);
  if (!target) {
    response.error = "unsupported URL " + request.url;
    co_return response;
  }
  const std::string hostField = target->hostField();
  const std::string head = requestHead(request, target->path, hostField);
  const bool headRequest = request.method == "HEAD";
  const std::string_view body = !headRequest && request.body ? std::string_view(*request.body) : std::string_view{};
  Deadline deadline(executor, request.deadline);

  std::shared_ptr<Connection> c;
  std::string received;  // the head, then whatever followed it
  std::optional<ResponseHead> parsed;
  for (int attempt = 0; !parsed; ++attempt) {
    c = attempt == 0 ? pool.take(hostField) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      std::string error;
      c = co_await connect(executor, *target, deadline, error);
      if (!c) {
        response.error = std::move(error);
        if (deadline.expired()) {
          response.timedOut = true;
          response.error += kAwaitingHeadersNote;
        }
        co_return response;
      }
    }
    deadline.guard(c);
    std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
    auto [writeError, written] = co_await asio::async_write(c->socket, out, kAsTuple);
    // Read even when the request did not go out whole: a target may answer
    // and close before it has taken all of it.
    error_code failure;
    received.clear();
    bool answered = false;  // any byte at all, interim replies included
    std::size_t headEnd = std::string::npos;
    while (!failure) {
      // Interim replies (100 Continue and the like) are passed over.
      if (headEnd != std::string::npos) {
        std::string error;
        parsed = parseResponseHead(std::string_view(received).substr(0, headEnd), error);
        if (!parsed) {
          response.error = std::move(error);
          co_return response;
        }
        received.erase(0, headEnd);
        if (parsed->status >= 200 || parsed->status == 101) break;
        parsed.reset();
        headEnd = findHeadEnd(received);
        continue;
      }
      if (received.size() > kHeadLimit) {
        response.error = "the response head is too large";
        co_return response;
      }
      std::size_t from = received.size() > 2 ? received.size() - 2 : 0;
      asio::mutable_buffer space(c->buffer.get(), kReadSize);
      auto [readError, n] = co_await c->socket.async_read_some(space, kAsTuple);
      if (readError) {
        failure = readError;
        break;
      }
      received.append(c->buffer.get(), n);
      answered = true;
      headEnd = findHeadEnd(received, from);
    }
    if (parsed) break;
    // A kept connection that the target closed meanwhile: once more on a
    // fresh one, since nothing of this request was answered.
    if (reused && !answered && !deadline.expired()) continue;
    if (deadline.expired()) {
      response.timedOut = true;
      response.error = timedOutText(start, received.size()) + std::string(kAwaitingHeadersNote);
    } else if (writeError && !answered) {
      response.error = "Send failure: " + writeError.message();
    } else if (failure == asio::error::eof) {
      response.error = answered ? "the response ended inside its head" : "Empty reply from server";
    } else {
      response.error = "Recv failure: " + failure.message();
    }
    co_return response;
  }

  std::string error;
  auto framing = frameBody(*parsed, headRequest, error);
  if (!framing) {
    response.error = std::move(error);
    co_return response;
  }
  response.status = parsed->status;
  response.statusText = std::move(parsed->statusText);
  response.headers = std::move(parsed->headers);
  response.headersAt = Clock::now();

  BodySink sink{response, nullptr};
  const bool decoding = request.askGzip && saysGzip(response.headers);
  using Kind = BodyFraming::Kind;
  if (decoding && framing->kind != Kind::none) sink.gzip = std::make_unique<GzipDecoder>();
  if (framing->kind == Kind::length && !decoding && framing->length <= kBodyReserveBound)
    response.body.reserve(static_cast<std::size_t>(framing->length));

  // The bytes after the head come first, then what the socket gives.
  std::string_view pending = received;
  std::uint64_t remaining = framing->length;
  ChunkedDecoder chunks;
  std::string unchunked;
  // Bytes beyond the body (a body sent for HEAD, say) are dropped, as other
  // clients do; any that come later fail the check before reuse.
  bool whole = framing->kind == Kind::none || (framing->kind == Kind::length && remaining == 0);
  for (;;) {
    if (!pending.empty()) {
      bool ok = true;
      switch (framing->kind) {
        case Kind::none:
          break;
        case Kind::length: {
          std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, pending.size()));
          ok = sink.put(pending.substr(0, take));
          remaining -= take;
          whole = remaining == 0;
          break;
        }
        case Kind::chunked: {
          // Straight into the body unless it is still to be inflated.
          unchunked.clear();
          auto used = chunks.feed(pending, sink.gzip ? unchunked : response.body);
          if (!used) {
            response.bodyError = chunks.error();
            ok = false;
            break;
          }
          if (sink.gzip) ok = sink.put(unchunked);
          whole = chunks.done();
          break;
        }
        case Kind::untilClose:
          ok = sink.put(pending);
          break;
      }
      pending = {};
      if (!ok) break;
    }
    if (whole) break;
    asio::mutable_buffer space(c->buffer.get(), kReadSize);
    auto [readError, n] = co_await c->socket.async_read_some(space, kAsTuple);
    if (readError) {
      if (deadline.expired()) {
        response.timedOut = true;
        response.bodyError = "time limit exceeded while reading the body";
      } else if (readError == asio::error::eof && framing->kind == Kind::untilClose) {
        whole = true;
      } else if (readError == asio::error::eof && framing->kind == Kind::length) {
        response.bodyError = "transfer closed with " + std::to_string(remaining) + " bytes remaining to read";
      } else if (readError == asio::error::eof) {
        response.bodyError = "transfer closed with outstanding read data remaining";
      } else {
        response.bodyError = "Recv failure: " + readError.message();
      }
      break;
    }
    pending = std::string_view(c->buffer.get(), n);
  }
  if (sink.gzip && whole && !sink.gzip->ended() && response.bodyError.empty()) response.bodyError = "gzip: unexpected EOF";
  if (decoding) dropEncodingFields(response.headers);
  if (whole && framing->reusable && response.bodyError.empty() && !deadline.expired() && !asksToClose(request))
    pool.give(hostField, std::move(c));
  co_return response;
}

}  // namespace qv
