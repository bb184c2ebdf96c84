// One side of a WebSocket relay, the page's or the target's, whatever carries
// its bytes: the relay moves pieces of messages between two of these without
// knowing what lies beneath either.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "platform/base/asio.hpp"

namespace qv {

// A close frame's contents; code 0 when none was received.
struct WsCloseReason {
  std::uint16_t code = 0;
  std::string reason;
};

// What one read gave: its bytes are a piece of the current message.
struct WsPiece {
  std::size_t bytes = 0;
  bool binary = false;
  bool messageDone = false;  // the piece ends its message
};

class WsSide {
 public:
  virtual ~WsSide() = default;

  // Every operation is started from this executor (asio::dispatch to it
  // first): the two sides of a relay may live on different io threads, and a
  // stream's operations must never race each other.
  virtual asio::any_io_executor executor() = 0;

  // The next piece of the current message, at most into.size() bytes. Pings
  // are answered inside. When the peer closed, ec is
  // boost::beast::websocket::error::closed and closeReason() holds its frame.
  virtual asio::awaitable<WsPiece> readSome(std::span<char> into, error_code& ec) = 0;

  // Sends a piece; the message ends with the piece where messageDone is set.
  // One read and one write may be under way at once, never two of either.
  virtual asio::awaitable<void> writeSome(std::string_view bytes, bool binary, bool messageDone,
                                          error_code& ec) = 0;

  // The closing handshake from this side.
  virtual asio::awaitable<void> close(const WsCloseReason& why, error_code& ec) = 0;
  virtual WsCloseReason closeReason() const = 0;

  // A message longer than this ends the read with
  // boost::beast::websocket::error::message_too_big.
  virtual void setMessageLimit(std::uint64_t bytes) = 0;

  // Drops the connection at once, without a closing handshake; operations
  // under way end with an error.
  virtual void abort() = 0;
};

}  // namespace qv
