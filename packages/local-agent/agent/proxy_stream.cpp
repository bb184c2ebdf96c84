// The proxy's reply as it comes: the exchange and the writing of its lines
// run side by side, joined by the body's pipe.
#include "agent/proxy_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/proxy_reply.hpp"
#include "platform/base/utf8.hpp"
#include "platform/http/body_pipe.hpp"
#include "platform/http/page_watch.hpp"
#include "platform/http/server/reply_shapes.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// Thrown by the writer once nothing reaches the page any more: it ends the
// exchange that runs beside it.
struct PageStoppedReading {};

// What a streamed reply may take for each write: a page that stops reading
// stops the stream after it, one that reads never.
constexpr auto kLineWriteLimit = std::chrono::seconds(35);

// Where a text piece may end so that no character is cut: before the start
// of a last character that is not yet whole.
std::size_t wholeCharactersEnd(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;           // a continuation byte: look further back
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? text.size() - back : text.size();
  }
  return text.size();
}

// Writes the lines of one streamed reply from what the pipe brings.
class StreamWriter {
 public:
  StreamWriter(ReplyWriter& reply, BodyPipe& pipe, const ProxyOptions& options, Clock::time_point start)
      : reply_(reply), pipe_(pipe), options_(options), start_(start) {}

  asio::awaitable<void> run() {
    if (!co_await pipe_.waitForHead()) co_return;
    const bool automatic = options_.responseEncoding == ResponseEncoding::automatic;
    asBase64_ = options_.responseEncoding == ResponseEncoding::base64;
    reply_.header().set("Content-Type", "application/x-ndjson");
    reply_.writeHeader(200);
    // "auto" tells text from bytes by the first piece, which the head names.
    if (!automatic) co_await writeHead();
    for (;;) {
      co_await pipe_.waitForBytes();
      std::vector<std::string> pieces = pipe_.take();
      if (pieces.empty() && pipe_.closed()) break;
      if (!headWritten_) {
        std::string_view first = pieces.empty() ? std::string_view() : std::string_view(pieces.front());
        asBase64_ = !isValidUtf8(first.substr(0, wholeCharactersEnd(first)));
        co_await writeHead();
      }
      for (auto& piece : pieces) co_await writeData(piece);
      co_await drain(true);
      pipe_.recycle(std::move(pieces));
      if (reply_.failed()) {
        // Nothing reaches the page any more: the exchange ends with it.
        pipe_.abandon();
        throw PageStoppedReading{};
      }
    }
    if (!headWritten_) co_await writeHead();
    if (!held_.empty()) co_await writeLine(std::exchange(held_, {}));
    co_await drain(true);
  }

  std::uint64_t size() const { return size_; }
  bool headWritten() const { return headWritten_; }

 private:
  asio::awaitable<void> writeHead() {
    headWritten_ = true;
    const StreamHead& head = pipe_.head();
    const ReplyFields fields = replyFields(head.headers, options_.headerList);
    JsonObject line;
    line.add("type", "head")
        .add("statusCode", static_cast<std::int64_t>(head.status))
        .add("statusText", head.statusText)
        .add("headers", fields.headers)
        .add("durationMs", millisecondsBetween(start_, head.headersAt));
    if (options_.headerList) line.add("headerList", fields.lines);
    if (asBase64_ || options_.responseEncoding == ResponseEncoding::automatic)
      line.add("bodyEncoding", asBase64_ ? "base64" : "text");
    co_await send(line);
  }

  // A text piece goes out up to its last whole character; the rest waits
  // for the bytes that complete it.
  asio::awaitable<void> writeData(std::string& piece) {
    size_ += piece.size();
    if (asBase64_) {
      co_await writeLine(piece);
      co_return;
    }
    if (!held_.empty()) piece.insert(0, std::exchange(held_, {}));
    std::size_t end = wholeCharactersEnd(piece);
    held_ = piece.substr(end);
    if (end > 0) co_await writeLine(std::string_view(piece).substr(0, end));
  }

  asio::awaitable<void> writeLine(std::string_view bytes) {
    JsonObject line;
    line.add("type", "data");
    PieceText asPieces;
    if (asBase64_) {
      asPieces.append(bytes);
      line.add("body", AsBase64{&asPieces});
    } else {
      line.add("body", bytes);
    }
    co_await send(line, false);
  }

  // Serialised into one buffer that the stream keeps, in parts of a bounded
  // size, so that a line costs no allocation of its own and a long one is
  // never held whole in its JSON form; the parts go out as they are made,
  // the last of a batch of lines with a flush.
  asio::awaitable<void> send(const JsonObject& line, bool flush = true) {
    if (reply_.failed()) co_return;
    reply_.extendWriteLimit(Clock::now() + kLineWriteLimit);
    JsonObject::Position at;
    for (bool complete = false; !complete;) {
      complete = line.appendPiece(out_, kPart, at);
      if (complete) out_.push_back('\n');
      if (out_.size() >= kPart) co_await drain();
    }
    if (flush) co_await drain(true);
  }

  asio::awaitable<void> drain(bool flush = false) {
    if (!out_.empty()) co_await reply_.write(out_);
    out_.clear();
    if (flush) co_await reply_.flush();
  }

  static constexpr std::size_t kPart = 256 * 1024;
  std::string out_;
  ReplyWriter& reply_;
  BodyPipe& pipe_;
  const ProxyOptions& options_;
  const Clock::time_point start_;
  bool asBase64_ = false;
  bool headWritten_ = false;
  std::string held_;  // the start of a character that the next piece ends
  std::uint64_t size_ = 0;
};

asio::awaitable<void> exchangeInto(ExchangeOutcome& outcome, PageWatch* page, TargetRequest target,
                                   const ExchangeRules& rules, BodyPipe& pipe) {
  // Cancelled by the writer, the exchange still answers.
  co_await asio::this_coro::throw_if_cancelled(false);
  outcome = co_await untilPageLeaves(page, exchangeFollowingRedirects(std::move(target), rules));
  pipe.close();
}

}  // namespace

asio::awaitable<void> streamExchange(ReplyWriter& reply, PageWatch* page, TargetRequest target, ExchangeRules rules,
                                     const ProxyOptions& options, std::string_view targetUrl,
                                     Clock::time_point start) {
  BodyPipe pipe(co_await asio::this_coro::executor);
  pipe.streamsResponse = [&rules](int status, const std::vector<std::pair<std::string, std::string>>& fields) {
    return endsTheExchange(rules, status, fields);
  };
  rules.stream = &pipe;
  if (options.idleTimeout) rules.idleLimit = *options.idleTimeout;
  ExchangeOutcome outcome;
  StreamWriter writer(reply, pipe, options, start);
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (exchangeInto(outcome, page, std::move(target), rules, pipe) && writer.run());
  } catch (const PageStoppedReading&) {
    co_return;
  }
  if (!writer.headWritten()) {
    co_await writeExchangeFailure(reply, outcome, targetUrl, options, start);
    co_return;
  }
  const ClientResponse& response = outcome.response;
  JsonObject end;
  end.add("type", "end")
      .add("sizeBytes", static_cast<std::int64_t>(writer.size()))
      .add("durationMs", millisecondsBetween(start, Clock::now()));
  // A body cut short says why; so does one the exchange could not finish.
  const std::string& cut = !response.bodyError.empty() ? response.bodyError : outcome.error;
  if (!cut.empty()) end.add("bodyError", cut);
  if (options.details) end.addOwnedRaw("details", exchangeDetailsJson(outcome));
  if (!reply.failed()) {
    reply.extendWriteLimit(Clock::now() + kLineWriteLimit);
    co_await writeJsonLine(reply, end);
  }
}

}  // namespace qv
