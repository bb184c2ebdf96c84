// What a reply needs of the connection it goes out on: the storage that the
// connection's replies reuse, and the write.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <string>

#include "platform/base/asio.hpp"
#include "platform/http/header_map.hpp"

namespace qv {

class ReplyChannel {
 public:
  using Clock = std::chrono::steady_clock;

  // Reused from reply to reply, so that a kept connection's replies stop
  // allocating; each reply clears what it uses.
  struct Storage {
    HeaderMap headers;
    std::string pending, out;
  };
  virtual Storage& replyStorage() = 0;

  // Writes up to three pieces whole within the limit (unused trailing pieces
  // are empty); false when that failed.
  virtual asio::awaitable<bool> writeAll(const std::array<asio::const_buffer, 3>& pieces, Clock::time_point limit) = 0;

 protected:
  ~ReplyChannel() = default;
};

}  // namespace qv
