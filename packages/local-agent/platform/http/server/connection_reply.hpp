// Frames a handler's reply on the connection: the first 2048 body bytes are
// held back so that a short reply goes out whole with Content-Length, a
// longer one chunked (or ended by closing the connection for HTTP/1.0).
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/http/http_message.hpp"
#include "platform/http/server/connection_body.hpp"
#include "platform/http/server/reply_channel.hpp"

namespace qv {

class ConnectionReply final : public ReplyWriter {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionReply(ReplyChannel& channel, Request& req, ConnectionBody* body, Clock::time_point writeLimit);

  HeaderMap& header() override { return status_ != 0 ? discarded_ : header_; }
  void writeHeader(int status) override;
  asio::awaitable<void> write(std::string_view bytes) override;
  void extendWriteLimit(Clock::time_point until) override { writeLimit_ = std::max(writeLimit_, until); }
  asio::awaitable<void> flush() override { return flush({}, false); }
  bool failed() const override { return failed_; }

  // After the handler: whatever is held back goes out, and the reply ends.
  asio::awaitable<void> finish();

  bool closeAfter() const { return closeAfter_ || failed_; }
  // Some of the reply went out, but not all of it: the time limit passed or
  // the peer went away.
  bool cut() const { return failed_ && committed_; }
  // Whether the head has gone out, or its write begun: from then on only a
  // reset can tell the page that the reply failed.
  bool headSent() const { return headSent_; }
  // The connection ends after this reply, whatever the request asked.
  void closeAfterReply() { closeAfter_ = true; }

 private:
  asio::awaitable<void> flush(std::string_view extra, bool final);
  asio::awaitable<void> discardUnreadBody();
  // Whether the connection can serve another request, from the request and
  // the reply so far.
  void decideKeepAlive(bool final);
  // The framing fields the head must carry: a length, chunks or the close.
  struct Framing {
    std::string contentLength;
    std::string_view connection;
  };
  Framing chooseFraming(bool final);
  void appendHead(const Framing& framing);

  ReplyChannel& channel_;
  Request& req_;
  ConnectionBody* body_;
  Clock::time_point writeLimit_;
  HeaderMap& header_;
  HeaderMap discarded_;
  std::string& pending_;
  std::string& out_;
  int status_ = 0;
  bool isHead_ = false;
  bool wants10KeepAlive_ = false;
  bool wantsClose_ = false;
  bool committed_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool sendsBody_ = false;
  bool closeAfter_ = false;
  bool failed_ = false;
};

}  // namespace qv
