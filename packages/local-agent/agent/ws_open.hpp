// The open of a WebSocket target for a page (POST /api/ws): the connection
// made as an exchange's would be and the target's handshake done, before the
// page is answered; then the target waits for the page under a ticket.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "agent/proxy_exchange.hpp"
#include "agent/proxy_options.hpp"
#include "platform/http/client/target_url.hpp"
#include "platform/http/websocket/curl_side.hpp"
#include "platform/http/websocket/ws_relay.hpp"
#include "platform/http/websocket/ws_side.hpp"

namespace qv {

struct AgentServer;

// What an open came to: the target's side once it upgraded; else its
// refusal (a status and a body, no error), or the failure as the proxy's
// 502 words it.
struct WsOpening {
  std::unique_ptr<WsSide> side;
  TargetAnswer answer;
  std::string error;
  // The connection's, as the proxy's details show a hop.
  ExchangeOutcome exchange;
  bool refused() const { return !side && error.empty(); }
};

// The handshake's own fields, which a page's "headers" may not set: the
// text of the refusal, or empty.
std::string handshakeFieldRefusal(const std::map<std::string, std::string>& entries);

// Opens the target: the URL ws or wss, the entries canonical.
asio::awaitable<WsOpening> openWsTarget(const TargetUrl& url, const std::map<std::string, std::string>& entries,
                                        const ProxyOptions& options, const ExchangeRules& rules,
                                        std::chrono::steady_clock::time_point start);

// Hands the opened target to the relays: its ticket, or empty when none
// could be made (the target is then closed).
std::string issueTicketForTarget(const AgentServer& server, std::string origin, std::unique_ptr<WsSide> side,
                                 std::string protocol, RelayLimits limits);

}  // namespace qv
