// A connection the curl engine made and left open for its caller (the
// transfer stays in the engine's multi handle: libcurl 7.88 takes
// curl_easy_send and curl_easy_recv only from a handle still in the multi
// whose connection cache holds the connection). Only the client's own files
// include this.
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv {

class CurlConnection {
 public:
  // `release` takes the transfer off the multi handle, which closes the
  // connection; the engine runs it on its io thread, and not at all once the
  // engine is gone.
  CurlConnection(asio::io_context& io, CURL* easy, std::shared_ptr<asio::ip::tcp::socket> socket,
                 std::function<void()> release)
      : io_(io), easy_(easy), socket_(std::move(socket)), release_(std::move(release)) {}
  CurlConnection(const CurlConnection&) = delete;
  CurlConnection& operator=(const CurlConnection&) = delete;
  ~CurlConnection() { close(); }

  asio::io_context& io() { return io_; }
  bool isOpen() const { return static_cast<bool>(release_); }
  CURL* easy() const { return easy_; }
  asio::ip::tcp::socket& socket() { return *socket_; }

  void close() {
    if (!release_) return;
    auto release = std::move(release_);
    release_ = nullptr;
    easy_ = nullptr;
    release();
  }

  // The engine is gone, and the connection with its multi handle: nothing
  // is left to call.
  void forget() {
    release_ = nullptr;
    easy_ = nullptr;
  }

  std::string lastError;

 private:
  asio::io_context& io_;
  CURL* easy_;
  std::shared_ptr<asio::ip::tcp::socket> socket_;
  std::function<void()> release_;
};

}  // namespace qv
