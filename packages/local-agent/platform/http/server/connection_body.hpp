// The body of the request in progress, read from the connection only when the
// handler asks for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/http/http_message.hpp"
#include "platform/http/server/connection.hpp"
#include "platform/http/server/request_parser.hpp"

namespace qv {

class ConnectionBody final : public BodyReader {
 public:
  using Clock = std::chrono::steady_clock;

  // With expectContinue, "100 Continue" goes out before the first read,
  // unless the reply's head has gone out already.
  ConnectionBody(Connection& conn, RequestParser& parser, Clock::time_point readLimit, Clock::time_point writeLimit,
                 bool expectContinue)
      : conn_(conn), parser_(parser), readLimit_(readLimit), writeLimit_(writeLimit), expectContinue_(expectContinue) {}

  asio::awaitable<std::size_t> read(std::span<char> out, error_code& ec) override;

  bool complete() const { return parser_.is_done(); }
  bool failed() const { return failed_; }
  bool expectContinue() const { return expectContinue_; }
  // What the length still promises, when the body has one.
  std::optional<std::uint64_t> remaining() const;
  void headersSent() { headersSent_ = true; }

 private:
  Connection& conn_;
  RequestParser& parser_;
  Clock::time_point readLimit_, writeLimit_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool headersSent_ = false;
  bool failed_ = false;
  error_code failure_;
};

}  // namespace qv
