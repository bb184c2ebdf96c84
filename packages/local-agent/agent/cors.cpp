// The cross-origin and private-network headers, and the origin allow-list.
#include "agent/agent_server.hpp"
#include "platform/base/ascii.hpp"
#include "platform/http/server/reply_shapes.hpp"
#include "agent/site_settings.hpp"

namespace qv {

namespace {

// "http://localhost" or "http://127.0.0.1", alone or with ":" and digits.
bool isLoopbackDevOrigin(std::string_view origin) {
  for (std::string_view base : {"http://localhost", "http://127.0.0.1"}) {
    if (!origin.starts_with(base)) continue;
    std::string_view rest = origin.substr(base.size());
    if (rest.empty()) return true;
    if (rest[0] != ':' || rest.size() == 1) continue;
    if (isDigits(rest.substr(1))) return true;
  }
  return false;
}

}  // namespace

bool isAllowedOrigin(std::string_view origin, bool devMode) {
  if (origin.empty()) return true;
  if (origin == primarySiteOrigin) return true;
  if (origin == wwwSiteOrigin) return true;
  if (isLoopbackDevOrigin(origin)) return true;
  if (!devMode) return false;
  if (origin.ends_with(siteDomainSuffix)) return true;
  if (origin.ends_with(previewHostSuffix)) return true;
  return false;
}

Handler AgentServer::corsMiddleware(Handler next) const {
  // Not a coroutine: it hands back the next handler's work to await.
  return [this, next = std::move(next)](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
    std::string_view origin = request.header("Origin");
    bool allowed = isAllowedOrigin(origin, DevMode);
    // Refused nothing, but the console says why the page will read no reply.
    if (!allowed)
      Refusals->note(request.method == "OPTIONS" ? "a preflight from an origin not allowed" : "an origin not allowed",
                     request.path, origin);
    HeaderMap& h = reply.header();
    h.set("Access-Control-Allow-Origin", allowed ? origin : primarySiteOrigin);
    h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    h.set("Access-Control-Allow-Headers", "Content-Type, X-QV-Token, Authorization, Access-Control-Request-Private-Network");
    h.set("Access-Control-Allow-Credentials", "true");
    h.set("Access-Control-Allow-Private-Network", "true");
    if (request.method == "OPTIONS") {
      reply.writeHeader(204);
      return nothingMore();
    }
    return next(reply, request);
  };
}

}  // namespace qv
