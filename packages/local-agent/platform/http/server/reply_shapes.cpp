// The two reply shapes every handler uses.
#include "platform/http/server/reply_shapes.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

namespace qv {

namespace {

asio::awaitable<void> writeOwned(ReplyWriter& reply, std::string text) { co_await reply.write(text); }

// Replies with texts up to this size are serialised whole; longer ones in
// pieces of that size, so a long text is held once, not twice.
constexpr std::size_t kWholeReply = 256 * 1024;

// Between pieces the writer waits a turn: a reader that takes each piece at
// once would otherwise keep the io thread serialising hundreds of megabytes
// while its other connections wait.
asio::awaitable<void> writeInPieces(ReplyWriter& reply, const JsonObject& object) {
  std::string piece;
  piece.reserve(kWholeReply + 8192);
  JsonObject::Position at;
  auto executor = co_await asio::this_coro::executor;
  for (bool complete = false; !complete;) {
    piece.clear();
    complete = object.appendPiece(piece, kWholeReply, at);
    if (complete) piece.push_back('\n');
    co_await reply.write(piece);
    if (!complete) co_await asio::post(executor, asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> nothingMore() { co_return; }

asio::awaitable<void> writeJsonReply(ReplyWriter& reply, int status, const JsonObject& object) {
  reply.header().set("Content-Type", "application/json");
  if (status != 200) reply.writeHeader(status);
  if (object.textSizeHint() > kWholeReply) return writeInPieces(reply, object);
  // Serialised now, so that a short object may go away before the write runs.
  std::string text;
  text.reserve(256 + object.textSizeHint());
  object.appendTo(text);
  text.push_back('\n');
  return writeOwned(reply, std::move(text));
}

asio::awaitable<void> writeJsonLine(ReplyWriter& reply, const JsonObject& object) {
  co_await writeInPieces(reply, object);
  co_await reply.flush();
}

asio::awaitable<void> writePlainError(ReplyWriter& reply, int status, std::string_view message) {
  HeaderMap& h = reply.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  reply.writeHeader(status);
  std::string text(message);
  text.push_back('\n');
  return writeOwned(reply, std::move(text));
}

}  // namespace qv
