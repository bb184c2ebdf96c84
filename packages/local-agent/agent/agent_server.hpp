// The agent's one state record and the operations bound to it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/kept_pairings.hpp"
#include "agent/pending_pairings.hpp"
#include "agent/refusal_log.hpp"
#include "agent/ws_tickets.hpp"
#include "platform/http/http_message.hpp"

namespace qv {

// A pairing request whose code the console has shown, for a shell that shows
// it where the user looks (a notification).
struct PairingAsk {
  std::string origin;
  std::string name;  // the page's own text, checked as showable
  std::string code;  // as the console shows it: "123 456"
};

struct AgentServer {
  std::string Token;  // never empty
  bool DevMode = false;
  // The Host a request names when it came to this agent's own address and
  // port ("127.0.0.1:9921"); a page that reached the agent through a name of
  // its own (DNS rebinding) names another.
  std::string OwnHost;
  std::unique_ptr<PendingPairings> Pending;
  std::unique_ptr<KeptPairings> Kept;
  std::unique_ptr<RefusalLog> Refusals;
  // Called after the console's line for each pairing request it shows, on the
  // io thread that served the request: it must not block. Set before serving.
  std::function<void(const PairingAsk&)> OnPairingCode;
  // The WebSocket relays begun and waiting for their pages.
  std::unique_ptr<RelayTickets> Relays;

  // The route table, as the one handler the server runs.
  Handler Routes() const;

  // The browser gate: each takes the next handler and returns the wrapped one.
  Handler corsMiddleware(Handler next) const;
  Handler authMiddleware(Handler next) const;

  // Who sent a request: the holder of the printed token, a page of a kept
  // pairing's own origin, or nobody the agent knows (and why not).
  enum class CallerKind { printedToken, pairing, refused };
  struct Caller {
    CallerKind kind = CallerKind::refused;
    std::string_view refusal;
  };
  Caller identifyCaller(const Request& request) const;
  // The 401 of a refused caller, and its log line.
  asio::awaitable<void> refuseCaller(ReplyWriter& reply, const Request& request, std::string_view why) const;

  asio::awaitable<void> handleHealth(ReplyWriter& reply, Request& request) const;
  asio::awaitable<void> handleProcessList(ReplyWriter& reply, Request& request) const;
  asio::awaitable<void> handleProcessKill(ReplyWriter& reply, Request& request) const;
  asio::awaitable<void> handleProxy(ReplyWriter& reply, Request& request) const;
  asio::awaitable<void> handlePair(ReplyWriter& reply, Request& request) const;
  asio::awaitable<void> handlePairConfirm(ReplyWriter& reply, Request& request) const;
  asio::awaitable<void> handlePairings(ReplyWriter& reply, Request& request) const;
  asio::awaitable<void> handleForgetPairing(ReplyWriter& reply, Request& request) const;
  asio::awaitable<void> handleWsOpen(ReplyWriter& reply, Request& request) const;
  asio::awaitable<void> handleWsRelay(ReplyWriter& reply, Request& request) const;

  // Begins the relay of a target whose handshake is done and hands back its
  // ticket, for the origin that asked (empty when none can be made).
  std::string issueRelayTicket(std::string origin, OpenedTarget target, RelayLimits limits) const {
    return Relays->issue(std::move(origin), std::move(target), limits);
  }
};

// A token text that is empty is replaced by 16 bytes of the system's random
// source as 32 lower-case hex digits; a failing source ends the process with
// status 2.
std::unique_ptr<AgentServer> NewAgentServer(std::string token, bool devMode);

// The origin allow-list.
bool isAllowedOrigin(std::string_view origin, bool devMode);

// Compares in time that depends only on the lengths, not on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace qv
