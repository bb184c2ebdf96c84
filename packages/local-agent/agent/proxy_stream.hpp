// The proxy's reply as it comes: once the target's head has arrived, JSON
// lines of the head, each piece of the body as it is read, and the end.
#pragma once

#include <chrono>
#include <string_view>

#include "agent/proxy_exchange.hpp"
#include "agent/proxy_options.hpp"
#include "platform/http/http_message.hpp"

namespace qv {

// Runs the exchange with its last response streamed: a 200 of
// application/x-ndjson once the head is there, or the usual 502 when the
// exchange fails before it. The page's departure ends the exchange, not the
// writing of what it brought.
asio::awaitable<void> streamExchange(ReplyWriter& reply, PageWatch* page, TargetRequest target, ExchangeRules rules,
                                     const ProxyOptions& options, std::string_view targetUrl,
                                     std::chrono::steady_clock::time_point start);

}  // namespace qv
