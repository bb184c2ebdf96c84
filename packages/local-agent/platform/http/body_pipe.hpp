// A response body that is sent on as it arrives, between the client that
// reads it and the handler that writes it to the page, on one thread. The
// client's sink appends to the pipe's text; the handler takes what is held.
// Past its limit the pipe is full and the client waits (or pauses) until the
// handler has taken it, so a page that reads slowly slows the reading from
// the target and the pipe holds about the limit, whatever the body's size.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/asio.hpp"
#include "platform/base/piece_text.hpp"
#include "platform/base/wakeup.hpp"

namespace qv {

// The final response's head, as the handler writes it before the body.
struct StreamHead {
  int status = 0;
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, the decoding's fields dropped
  std::chrono::steady_clock::time_point headersAt;
};

class BodyPipe {
 public:
  // A stalled page costs the limit twice (what the writer took, and the
  // pipe refilled): a mebibyte held 2 MiB a stream, a quarter of it streams
  // as fast.
  explicit BodyPipe(const asio::any_io_executor& executor, std::size_t limit = std::size_t{256} << 10);

  // Which responses stream, by their status and fields; the others (a
  // redirect the exchange follows) are read whole as usual.
  std::function<bool(int, const std::vector<std::pair<std::string, std::string>>&)> streamsResponse;

  // The client's side. From begin on the response's body comes through the
  // text; after each take into it, arrived().
  void begin(StreamHead head);
  PieceText& text() { return text_; }
  void arrived();
  bool full() const { return text_.size() >= limit_; }
  // Until the handler has taken enough to make room, or gave up, or the
  // client's exchange is cancelled.
  asio::awaitable<void> room();
  // For a client that pauses rather than waits: called once, when the
  // handler has made room (or gave up).
  void whenRoom(std::function<void()> resume);
  bool abandoned() const { return abandoned_; }

  // The handler's side.
  bool begun() const { return begun_; }
  const StreamHead& head() const { return head_; }
  // Until the head came (true) or the exchange ended without one (or the
  // handler is cancelled).
  asio::awaitable<bool> waitForHead();
  // Until bytes are held or the exchange is over (or the handler is cancelled).
  asio::awaitable<void> waitForBytes();
  // What is held, and room made for more.
  std::vector<std::string> take();
  // Pieces written, whose storage takes the next bytes.
  void recycle(std::vector<std::string>&& written) { text_.reuse(std::move(written)); }
  // The exchange is over: nothing more comes.
  void close();
  bool closed() const { return closed_; }
  // The handler takes no more: the client stops reading.
  void abandon();

 private:
  void wakeClient();

  const std::size_t limit_;
  PieceText text_;
  StreamHead head_;
  bool begun_ = false, closed_ = false, abandoned_ = false;
  Wakeup handlerWake_, clientWake_;
  std::function<void()> resume_;
};

}  // namespace qv
