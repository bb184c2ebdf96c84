// The two reply shapes every handler uses.
#include "platform/reply_shapes.hpp"

#include <string>

namespace qv {

asio::awaitable<void> writeJsonReply(ReplyWriter& reply, int status, const JsonObject& object) {
  reply.header().set("Content-Type", "application/json");
  if (status != 200) reply.writeHeader(status);
  std::string text;
  text.reserve(256);
  object.appendTo(text);
  text.push_back('\n');
  co_await reply.write(text);
}

asio::awaitable<void> writePlainError(ReplyWriter& reply, int status, std::string_view message) {
  HeaderMap& h = reply.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  reply.writeHeader(status);
  std::string text(message);
  text.push_back('\n');
  co_await reply.write(text);
}

}  // namespace qv
