// The two reply shapes every handler uses: the JSON reply and the plain-text
// error reply.
#pragma once

#include <string_view>

#include "platform/http/http_message.hpp"
#include "platform/json/json_writer.hpp"

namespace qv {

// Content-Type application/json, the status unless it is 200, then the object
// and a line feed. A short object is serialised before this returns and
// written at once; one with long texts is written in pieces as it is
// serialised, and must outlive the write.
asio::awaitable<void> writeJsonReply(ReplyWriter& reply, int status, const JsonObject& object);

// One object of a reply made of JSON lines, and its line feed, sent at once;
// serialised in pieces, so a long text is held once.
asio::awaitable<void> writeJsonLine(ReplyWriter& reply, const JsonObject& object);

// For a handler whose reply is complete without a body write.
asio::awaitable<void> nothingMore();

// No Content-Length, a plain-text type with nosniff, the status, then the
// message and a line feed. The message is copied before this returns.
asio::awaitable<void> writePlainError(ReplyWriter& reply, int status, std::string_view message);

}  // namespace qv
