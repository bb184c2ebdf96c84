// The pairing-token check in front of the endpoints that act for the user.
#include "agent/agent_server.hpp"
#include "platform/http/server/reply_shapes.hpp"

namespace qv {

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at, so the reply time does not tell how much matched.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Handler AgentServer::authMiddleware(Handler next) const {
  return [this, next = std::move(next)](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
    std::string_view supplied = request.header("X-QV-Token");
    if (supplied.empty()) {
      std::string_view authorization = request.header("Authorization");
      constexpr std::string_view bearer = "Bearer ";
      if (authorization.starts_with(bearer)) supplied = authorization.substr(bearer.size());
    }
    if (constantTimeEquals(supplied, Token)) {
      co_await next(reply, request);
      co_return;
    }
    JsonObject refusal;
    refusal.add("error", "Unauthorized. Missing or invalid X-QV-Token header.")
        .add("hint", "Pair this browser session using the token printed in your local-agent console.");
    co_await writeJsonReply(reply, 401, refusal);
  };
}

}  // namespace qv
