// The two reply shapes every handler uses.
#include "platform/reply_shapes.hpp"

#include <string>

namespace qv {

namespace {

asio::awaitable<void> writeOwned(ReplyWriter& reply, std::string text) { co_await reply.write(text); }

}  // namespace

asio::awaitable<void> nothingMore() { co_return; }

asio::awaitable<void> writeJsonReply(ReplyWriter& reply, int status, const JsonObject& object) {
  // Serialised now, so that the object may go away before the write runs.
  reply.header().set("Content-Type", "application/json");
  if (status != 200) reply.writeHeader(status);
  std::string text;
  text.reserve(256 + object.textSizeHint());
  object.appendTo(text);
  text.push_back('\n');
  return writeOwned(reply, std::move(text));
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
