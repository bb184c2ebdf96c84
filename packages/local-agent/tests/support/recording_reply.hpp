// A reply writer that keeps what a handler wrote, for tests of handlers.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http/http_message.hpp"

namespace qvtest {

class RecordingReply final : public qv::ReplyWriter {
 public:
  qv::HeaderMap& header() override { return status ? late : headers; }
  void writeHeader(int code) override {
    if (!status) status = code;
  }
  boost::asio::awaitable<void> write(std::string_view bytes) override {
    if (!status) status = 200;
    body.append(bytes);
    ++writes;
    co_return;
  }

  qv::HeaderMap headers;
  qv::HeaderMap late;
  int status = 0;
  std::string body;
  int writes = 0;
};

// Runs the handler to its end.
inline void runHandler(const qv::Handler& handler, qv::ReplyWriter& reply, qv::Request& request) {
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, handler(reply, request), boost::asio::detached);
  ioc.run();
}

}  // namespace qvtest
