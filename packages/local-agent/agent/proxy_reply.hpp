// The forwarding proxy's two JSON replies: what the target answered, or how
// the exchange failed; each with its details when the page asked.
#pragma once

#include <chrono>
#include <string>

#include "agent/proxy_exchange.hpp"
#include "agent/proxy_options.hpp"
#include "platform/http/http_message.hpp"
#include "platform/json/json_writer.hpp"

namespace qv {

// 502: "durationMs", "error" and "targetURL" (the URL as posted).
asio::awaitable<void> writeExchangeFailure(ReplyWriter& reply, const ExchangeOutcome& outcome,
                                           std::string_view targetUrl, const ProxyOptions& options,
                                           std::chrono::steady_clock::time_point start);

// 200: the response's status, fields and body, whatever the target's status.
asio::awaitable<void> writeExchangeResponse(ReplyWriter& reply, const ExchangeOutcome& outcome,
                                            const ProxyOptions& options, std::chrono::steady_clock::time_point start);

// The "details" object: the hops before the last response, and what the last
// hop's client saw of its connection and its time.
std::string exchangeDetailsJson(const ExchangeOutcome& outcome);

// A response's fields as a reply gives them: the values of a name joined in
// "headers", and, when asked for, every field line in order.
struct ReplyFields {
  TextMap headers;
  TextPairs lines;
};
ReplyFields replyFields(const std::vector<std::pair<std::string, std::string>>& fields, bool withLines);

// Whole milliseconds from one moment to another, as the replies count them.
std::int64_t millisecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

}  // namespace qv
