// A WsSide over Boost.Beast's WebSocket stream, whatever carries its bytes:
// a TCP socket (the page's) or a stream of the agent's own (the target's).
// Each instantiation belongs in one translation unit (see tcp_side.cpp).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <utility>

#include "platform/http/websocket/ws_side.hpp"

namespace qv {

// What of a reason fits a close frame (123 bytes), cut where a character begins.
inline std::string_view closeReasonText(std::string_view reason) {
  constexpr std::size_t kMost = 123;
  if (reason.size() <= kMost) return reason;
  std::size_t end = kMost;
  while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
  return reason.substr(0, end);
}

template <class NextLayer>
class BeastSide final : public WsSide {
 public:
  using Stream = boost::beast::websocket::stream<NextLayer>;

  template <class... Args>
  explicit BeastSide(Args&&... args) : ws_(std::forward<Args>(args)...) {
    // The relay's pieces are its frames: Beast's own cut at its write
    // buffer's size would make sixteen frames and writes of a 64 KiB piece.
    ws_.auto_fragment(false);
    // A client masks what it sends in this buffer, a write to the carrier
    // each time it is full; set before the handshake, as Beast requires.
    ws_.write_buffer_bytes(kWriteBufferBytes);
  }

  static constexpr std::size_t kWriteBufferBytes = 64 * 1024;

  // For the handshake and the settings before the relay starts.
  Stream& stream() { return ws_; }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  // Fills a quarter of the piece at least, unless its message ends first: a
  // peer that sends a message in many small frames (Beast's own clients cut
  // at 4 KiB) would otherwise hand the relay a piece, and a wake of the other
  // side's thread, per frame (64 KiB messages went at 0.45 of the direct
  // rate, and at 0.8 this way). Not the whole piece: the next hop then starts
  // on a large message before all of it came (its round trip stays near).
  asio::awaitable<WsPiece> readSome(std::span<char> into, error_code& ec) override {
    WsPiece piece;
    do {
      auto [failure, n] = co_await ws_.async_read_some(asio::buffer(into.data() + piece.bytes, into.size() - piece.bytes),
                                                       asio::as_tuple(asio::use_awaitable));
      ec = failure;
      piece.bytes += n;
      if (failure) co_return piece;
      piece.binary = ws_.got_binary();
      piece.messageDone = ws_.is_message_done();
    } while (!piece.messageDone && piece.bytes < into.size() / 4);
    co_return piece;
  }

  asio::awaitable<void> writeSome(std::string_view bytes, bool binary, bool messageDone, error_code& ec) override {
    // The kind counts only at a message's first frame; Beast ignores it after.
    ws_.binary(binary);
    auto [failure, n] = co_await ws_.async_write_some(messageDone, asio::buffer(bytes.data(), bytes.size()),
                                                      asio::as_tuple(asio::use_awaitable));
    (void)n;
    ec = failure;
  }

  asio::awaitable<void> close(const WsCloseReason& why, error_code& ec) override {
    boost::beast::websocket::close_reason reason;
    reason.code = why.code;
    std::string_view text = closeReasonText(why.reason);
    reason.reason.assign(text.data(), text.size());
    auto [failure] = co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
    ec = failure;
  }

  WsCloseReason closeReason() const override {
    const auto& got = ws_.reason();
    return {static_cast<std::uint16_t>(got.code), std::string(got.reason.data(), got.reason.size())};
  }

  void setMessageLimit(std::uint64_t bytes) override { ws_.read_message_max(bytes); }

  void abort() override {
    auto& lowest = boost::beast::get_lowest_layer(ws_);
    if constexpr (requires(error_code& ec) { lowest.close(ec); }) {
      error_code ignored;
      lowest.close(ignored);
    } else {
      lowest.close();
    }
  }

 private:
  Stream ws_;
};

}  // namespace qv
