// GET /api/ws?ticket=…: a page's WebSocket trades its ticket for the relay
// that the open began. No token: a browser's WebSocket cannot send one, and
// the ticket is the credential.
#include <boost/asio/ip/tcp.hpp>

#include "agent/agent_server.hpp"
#include "agent/ws_tickets.hpp"
#include "platform/http/http_tokens.hpp"
#include "platform/http/socket_takeover.hpp"
#include "platform/http/server/http_date.hpp"
#include "platform/http/server/query.hpp"
#include "platform/http/server/reply_shapes.hpp"
#include "platform/http/websocket/tcp_side.hpp"

namespace qv {

namespace {

asio::awaitable<void> refuse(ReplyWriter& reply, int status, std::string_view error) {
  JsonObject refusal;
  refusal.add("error", error);
  co_await writeJsonReply(reply, status, refusal);
}

}  // namespace

asio::awaitable<void> AgentServer::handleWsRelay(ReplyWriter& reply, Request& request) const {
  if (request.method != "GET") {
    co_await writePlainError(reply, 405, "Method Not Allowed");
    co_return;
  }
  // What is no upgrade is told so before the ticket is looked at, which
  // stays good for the page's WebSocket.
  if (!hasToken(request.header("Upgrade"), "websocket") || !hasToken(request.header("Connection"), "upgrade") ||
      request.header("Sec-WebSocket-Key").empty() || !request.atLeast11()) {
    co_await refuse(reply, 400, "A relay is opened by a WebSocket upgrade (GET with Upgrade: websocket).");
    co_return;
  }
  if (request.header("Sec-WebSocket-Version") != "13") {
    reply.header().set("Sec-WebSocket-Version", "13");
    co_await refuse(reply, 426, "Only WebSocket version 13 is spoken.");
    co_return;
  }
  auto outcome = Relays->take(queryValue(request.query, "ticket"), request.header("Origin"));
  if (!outcome.taken) {
    Refusals->note("a relay ticket refused", request.path, request.header("Origin"));
    co_await refuse(reply, 403, outcome.refusal);
    co_return;
  }
  RelayTickets::Taken& taken = *outcome.taken;
  std::optional<asio::ip::tcp::socket> socket;
  if (request.takeover) socket = request.takeover->takeSocket();
  if (!socket) {
    taken.relay.expire();
    co_await refuse(reply, 400, "An upgrade carries nothing after its head.");
    co_return;
  }
  HeaderMap fields;
  fields.set("Date", httpDate());
  fields.set("Server", "quorvik-agent");
  // The target's subprotocol is named to a page that offered it; a browser
  // fails a handshake that names one it did not offer.
  std::string protocol = hasToken(request.header("Sec-WebSocket-Protocol"), taken.protocol) ? taken.protocol : "";
  error_code ec;
  auto page = co_await acceptUpgrade(std::move(*socket), request, protocol, fields, ec);
  if (!page) {
    taken.relay.expire();
    co_return;
  }
  taken.relay.join(std::move(page));
}

}  // namespace qv
