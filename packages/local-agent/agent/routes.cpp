// The route table: each path with its chain of wrappers and endpoint.
#include <memory>

#include "agent/agent_server.hpp"
#include "platform/http/server/reply_shapes.hpp"
#include "platform/http/server/router.hpp"

namespace qv {

Handler AgentServer::Routes() const {
  auto router = std::make_shared<Router>();
  auto bind = [this](auto endpoint) -> Handler {
    return [this, endpoint](ReplyWriter& reply, Request& request) { return (this->*endpoint)(reply, request); };
  };
  router->add("/api/health", corsMiddleware(bind(&AgentServer::handleHealth)));
  router->add("/api/proxy", corsMiddleware(authMiddleware(bind(&AgentServer::handleProxy))));
  router->add("/api/process/list", corsMiddleware(authMiddleware(bind(&AgentServer::handleProcessList))));
  router->add("/api/process/kill", corsMiddleware(authMiddleware(bind(&AgentServer::handleProcessKill))));
  // A WebSocket's open is posted with the token; the relay's upgrade that
  // follows is a GET of the same path and brings its ticket instead, as a
  // page's WebSocket cannot send a token.
  Handler open = authMiddleware(bind(&AgentServer::handleWsOpen));
  Handler relay = bind(&AgentServer::handleWsRelay);
  router->add("/api/ws", corsMiddleware([open, relay](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
    if (request.method == "POST") return open(reply, request);
    if (request.method == "GET") return relay(reply, request);
    return writePlainError(reply, 405, "Method Not Allowed");
  }));
  // Pairing asks for no token; listing and forgetting judge the caller themselves.
  router->add("/api/pair", corsMiddleware(bind(&AgentServer::handlePair)));
  router->add("/api/pair/confirm", corsMiddleware(bind(&AgentServer::handlePairConfirm)));
  router->add("/api/pairings", corsMiddleware(bind(&AgentServer::handlePairings)));
  router->add("/api/pairings/*", corsMiddleware(bind(&AgentServer::handleForgetPairing)));
  return [router](ReplyWriter& reply, Request& request) { return router->serve(reply, request); };
}

}  // namespace qv
