// The body of the request in progress, read from the connection on demand.
#include "platform/http/server/connection_body.hpp"

namespace qv {

// Parses body bytes straight into the caller's buffer, a read at a time. The first parse error is
// kept and given again by later reads; zero bytes without an error means the end of the body or an
// empty buffer.
asio::awaitable<std::size_t> ConnectionBody::read(std::span<char> out, error_code& ec) {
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
      co_await conn_.writeAll(line, writeLimit_);
    }
  }
  for (;;) {
    parser_.setBodyBuffer(out.data(), out.size());
    error_code e = co_await conn_.parse(parser_, readLimit_, [&] {
      return parser_.bodySpaceLeft() < out.size() || parser_.is_done();
    });
    std::size_t got = out.size() - parser_.bodySpaceLeft();
    // The parser outlives this call, but the caller's buffer may not.
    parser_.setBodyBuffer(nullptr, 0);
    if (e) {
      failed_ = true;
      failure_ = e;
      ec = e;
      co_return got;
    }
    // Zero bytes before the end goes round again, or the caller would take it for the end.
    if (got > 0 || parser_.is_done()) co_return got;
  }
}

std::optional<std::uint64_t> ConnectionBody::remaining() const {
  auto left = parser_.content_length_remaining();
  return left ? std::optional<std::uint64_t>(*left) : std::nullopt;
}

}  // namespace qv
