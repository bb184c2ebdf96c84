// The agent's one state record and the operations bound to it.
#pragma once

#include <memory>
#include <string>

#include "platform/http/http_message.hpp"

namespace qv {

struct AgentServer {
  std::string Token;  // never empty
  bool DevMode = false;

  // The route table, as the one handler the server runs.
  Handler Routes() const;

  // The browser gate: each takes the next handler and returns the wrapped one.
  Handler corsMiddleware(Handler next) const;
  Handler authMiddleware(Handler next) const;

  asio::awaitable<void> handleHealth(ReplyWriter& reply, Request& request) const;
  asio::awaitable<void> handleProcessList(ReplyWriter& reply, Request& request) const;
  asio::awaitable<void> handleProcessKill(ReplyWriter& reply, Request& request) const;
  asio::awaitable<void> handleProxy(ReplyWriter& reply, Request& request) const;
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
