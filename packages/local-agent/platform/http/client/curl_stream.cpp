// A curl connection as an Asio stream: each read and write tried through
// curl first, the socket waited on only when curl had nothing.
#include "platform/http/client/curl_stream.hpp"

#include <curl/curl.h>

#include <boost/asio/error.hpp>

#include "platform/http/client/curl_connection.hpp"

namespace qv {

namespace {

const std::string kNoError;

}  // namespace

CurlStream::CurlStream(std::shared_ptr<CurlConnection> connection) : connection_(std::move(connection)) {}

CurlStream::~CurlStream() = default;

CurlStream::executor_type CurlStream::get_executor() const noexcept { return connection_->io().get_executor(); }

void CurlStream::close() {
  if (connection_) connection_->close();
}

bool CurlStream::is_open() const { return connection_ && connection_->isOpen(); }

const std::string& CurlStream::lastError() const { return connection_ ? connection_->lastError : kNoError; }

std::size_t CurlStream::attempt(CurlConnection& connection, bool reading, asio::mutable_buffer into,
                                asio::const_buffer from, error_code& ec) {
  ec = {};
  if (!connection.isOpen()) {
    ec = asio::error::not_connected;
    return 0;
  }
  const std::size_t wanted = reading ? into.size() : from.size();
  if (wanted == 0) return 0;
  std::size_t done = 0;
  CURLcode result = reading ? curl_easy_recv(connection.easy(), into.data(), wanted, &done)
                            : curl_easy_send(connection.easy(), from.data(), wanted, &done);
  if (result == CURLE_AGAIN) {
    ec = asio::error::would_block;
    return 0;
  }
  if (result != CURLE_OK) {
    connection.lastError = curl_easy_strerror(result);
    ec = asio::error::connection_reset;
    return 0;
  }
  // The peer's orderly end: TCP's FIN, or TLS's close_notify.
  if (reading && done == 0) ec = asio::error::eof;
  return done;
}

void CurlStream::waitFor(CurlConnection& connection, bool reading,
                         asio::any_completion_handler<void(error_code)> handler) {
  if (!connection.isOpen()) {
    asio::post(connection.io(), [handler = std::move(handler)]() mutable {
      std::move(handler)(error_code(asio::error::not_connected));
    });
    return;
  }
  connection.socket().async_wait(reading ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                                 std::move(handler));
}

void beast_close_socket(CurlStream& stream) { stream.close(); }

void teardown(boost::beast::role_type, CurlStream& stream, error_code& ec) {
  stream.close();
  ec = {};
}

}  // namespace qv
