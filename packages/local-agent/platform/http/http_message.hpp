// What a handler sees of an HTTP exchange: the request, the reply writer and
// the handler type itself.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/asio.hpp"
#include "platform/http/header_map.hpp"

namespace qv {

// The source of a request's body; the server reads it only when asked.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to out.size() bytes; 0 at the end of the body or on an error.
  virtual asio::awaitable<std::size_t> read(std::span<char> out, error_code& ec) = 0;
};

// What watches the page while a handler waits on something else
// (platform/http/page_watch.hpp).
class PageWatch;
// What hands the connection's socket to a handler that upgrades the request
// (platform/http/socket_takeover.hpp).
class SocketTakeover;

struct Request {
  std::string_view method;
  std::string_view target;  // as it stood on the request line
  std::string_view path;    // still percent-encoded
  std::string_view query;   // after the "?", still percent-encoded
  int versionMajor = 1;
  int versionMinor = 1;
  // Header lines as received, values without the blanks around them.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  BodyReader* body = nullptr;
  PageWatch* page = nullptr;  // null where nothing watches (a test's request)
  SocketTakeover* takeover = nullptr;  // null where the socket cannot be taken

  // The first value of the header, or empty text when it is absent.
  std::string_view header(std::string_view name) const;
  bool atLeast11() const { return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1); }

  asio::awaitable<std::size_t> readBody(std::span<char> out, error_code& ec);
};

// The reply of one request. Header changes must come before the status; the
// first body write sends status 200 when no status was written.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  virtual HeaderMap& header() = 0;
  // Once per reply; later calls have no effect.
  virtual void writeHeader(int status) = 0;
  // Failures (peer gone, time limit passed) are kept by the writer, not thrown.
  virtual asio::awaitable<void> write(std::string_view bytes) = 0;
  // For a handler whose own work may outlast the server's write limit: the
  // reply may be written until `until`, when that is later than the limit.
  virtual void extendWriteLimit(std::chrono::steady_clock::time_point until) { (void)until; }
  // Sends what the writer holds back (a short reply's start, kept to give it
  // a length) at once: for a reply that goes out as it is made.
  virtual asio::awaitable<void> flush() { co_return; }
  // Whether a write has failed (the page went, a limit passed): nothing more
  // reaches the page.
  virtual bool failed() const { return false; }
};

using Handler = std::function<asio::awaitable<void>(ReplyWriter&, Request&)>;

}  // namespace qv
