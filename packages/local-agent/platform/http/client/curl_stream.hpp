// A connection libcurl made (its proxy, tunnel and TLS included) as a byte
// stream of Asio's kind, for a protocol the caller speaks over it itself: a
// read or a write goes through curl_easy_recv / curl_easy_send, and waits on
// the connection's socket only when curl has nothing (CURLE_AGAIN), since a
// TLS library may hold decrypted bytes that the socket no longer shows.
//
// It satisfies Beast's AsyncReadStream and AsyncWriteStream, and its
// teardown for websocket::stream is the connection's close. Every operation
// runs on the io thread whose curl engine made the connection.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <cstddef>
#include <memory>
#include <iterator>
#include <optional>
#include <algorithm>
#include <string>
#include <vector>

#include "platform/base/asio.hpp"
#include "platform/http/client/client.hpp"

namespace qv {

// The connection as curl holds it: defined with the engine.
class CurlConnection;

class CurlStream {
 public:
  using executor_type = asio::io_context::executor_type;

  explicit CurlStream(std::shared_ptr<CurlConnection> connection);
  CurlStream(CurlStream&&) noexcept = default;
  CurlStream& operator=(CurlStream&&) noexcept = default;
  ~CurlStream();

  executor_type get_executor() const noexcept;

  // Ends the connection at once: operations under way end with
  // operation_aborted, later ones with not_connected.
  void close();
  bool is_open() const;

  // What curl said of the last failed read or write; empty when none failed.
  const std::string& lastError() const;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        Operation{connection_, firstOf(buffers), {}, true}, token, get_executor());
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    Operation write{connection_, {}, {}, false};
    write.from = gathered(buffers, write.room);
    return asio::async_compose<Token, void(error_code, std::size_t)>(std::move(write), token, get_executor());
  }

 private:
  enum class Step { first, waited, posted };

  // One read or write: tried at once, waited for only on CURLE_AGAIN, and
  // completed in a turn of its own when it needed no wait.
  struct Operation {
    std::shared_ptr<CurlConnection> connection;
    asio::mutable_buffer into;
    asio::const_buffer from;  // a write's bytes
    bool reading;
    // Where they were gathered, if they were: its bytes stay where they are
    // as the operation moves, and stay the same if the send is tried again.
    std::vector<char> room{};
    Step step = Step::first;
    error_code result{};
    std::size_t bytes = 0;

    template <class Self>
    void operator()(Self& self, error_code waited = {}) {
      if (step == Step::posted) return self.complete(result, bytes);
      if (step == Step::waited && waited) return self.complete(waited, 0);
      const bool first = step == Step::first;
      bytes = attempt(*connection, reading, into, from, result);
      if (result == asio::error::would_block) {
        step = Step::waited;
        // The socket's wait takes the operation's cancellation slot: a
        // terminal cancellation (the page's departure) ends it.
        // The operation moves into the handler: what it refers to is taken first.
        std::shared_ptr<CurlConnection> held = connection;
        const bool forReading = reading;
        waitFor(*held, forReading, asio::any_completion_handler<void(error_code)>(std::move(self)));
        return;
      }
      if (!first) return self.complete(result, bytes);
      // Never within the call that started it.
      step = Step::posted;
      auto executor = self.get_io_executor();
      asio::post(executor, std::move(self));
    }
  };

  template <class MutableBuffers>
  static asio::mutable_buffer firstOf(const MutableBuffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::mutable_buffer b(*it); b.size() > 0) return b;
    return {};
  }

  // A frame's head and its payload come as two buffers: sent as one piece
  // (one system call, one TLS record) when the first is small, gathered
  // into `room`, up to kGatherBelow bytes.
  template <class ConstBuffers>
  static asio::const_buffer gathered(const ConstBuffers& buffers, std::vector<char>& room) {
    auto it = asio::buffer_sequence_begin(buffers), end = asio::buffer_sequence_end(buffers);
    asio::const_buffer first;
    for (; it != end; ++it)
      if (first = asio::const_buffer(*it); first.size() > 0) break;
    if (it == end || first.size() >= kGatherBelow || std::next(it) == end) return first;
    std::size_t total = 0;
    for (auto rest = it; rest != end && total < kGatherBelow; ++rest) total += asio::const_buffer(*rest).size();
    room.resize(std::min(total, kGatherBelow));
    std::size_t at = 0;
    for (; it != end && at < room.size(); ++it)
      at += asio::buffer_copy(asio::buffer(room.data() + at, room.size() - at), asio::const_buffer(*it));
    return asio::const_buffer(room.data(), at);
  }

  static constexpr std::size_t kGatherBelow = 16 * 1024;

  static std::size_t attempt(CurlConnection& connection, bool reading, asio::mutable_buffer into,
                             asio::const_buffer from, error_code& ec);
  static void waitFor(CurlConnection& connection, bool reading,
                      asio::any_completion_handler<void(error_code)> handler);

  std::shared_ptr<CurlConnection> connection_;
};

// Beast's websocket::stream closes its next layer this way (a time limit
// passing), and tears it down so after the closing handshake: there is no
// TCP half-close to wait for through curl, so the connection just ends.
void beast_close_socket(CurlStream& stream);
void teardown(boost::beast::role_type, CurlStream& stream, error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type, CurlStream& stream, Handler&& handler) {
  stream.close();
  asio::post(stream.get_executor(), boost::beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

// What a connect comes to: the stream, or the failure as an exchange's
// would be (error, timedOut, proxyFailed), with the details when asked.
struct CurlConnectOutcome {
  ClientResponse response;
  std::optional<CurlStream> stream;
};

// Makes the connection the request describes (its URL http or https, its
// TLS settings, proxy, address and time limit as an exchange's), on the io
// context of the awaiting coroutine, and leaves it open for the caller. A
// terminal cancellation ends it with kPageGone.
asio::awaitable<CurlConnectOutcome> connectThroughCurl(ClientRequest request);

}  // namespace qv
