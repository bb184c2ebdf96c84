// The forwarding proxy: reads the HTTP request a page describes in JSON,
// performs it, and hands back what the target answered.
#include <chrono>

#include "agent/agent_server.hpp"
#include "agent/proxy_exchange.hpp"
#include "agent/proxy_request.hpp"
#include "platform/base/text_quote.hpp"
#include "platform/http/http_tokens.hpp"
#include "platform/http/server/reply_shapes.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kExchangeLimit = std::chrono::seconds(30);
// A build setting: how much of a target's body is read at most.
constexpr std::uint64_t kTargetBodyBound = QV_TARGET_BODY_BOUND;

}  // namespace

asio::awaitable<void> AgentServer::handleProxy(ReplyWriter& reply, Request& request) const {
  if (request.method != "POST") {
    co_await writePlainError(reply, 405, "Method Not Allowed");
    co_return;
  }
  auto read = co_await readProxyRequest(request);
  if (!read.ok()) {
    co_await writePlainError(reply, 400, "Invalid JSON payload: " + read.error);
    co_return;
  }
  ProxyRequest& posted = read.request;
  std::string method = upperMethod(posted.Method);
  if (method.empty()) method = "GET";
  if (!isHttpToken(method)) {
    co_await writePlainError(reply, 400, "Failed to create target request: invalid method " + quoteText(method));
    co_return;
  }
  auto url = parseTargetUrl(posted.URL);
  if (!url) {
    co_await writePlainError(reply, 400, "Failed to create target request: " + url.error());
    co_return;
  }
  std::map<std::string, std::string> entries;
  for (auto& [name, value] : posted.Headers) entries[canonicalHeaderName(name)] = value;
  std::optional<std::string> body;
  if (!posted.Body.empty()) body = std::move(posted.Body);

  auto start = Clock::now();
  ExchangeOutcome outcome =
      co_await exchangeFollowingRedirects(method, std::move(*url), entries, std::move(body),
                                          ExchangeLimits{start + kExchangeLimit, kTargetBodyBound});
  if (!outcome.error.empty()) {
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    JsonObject failure;
    failure.add("durationMs", static_cast<std::int64_t>(took)).add("error", outcome.error).add("targetURL", posted.URL);
    co_await writeJsonReply(reply, 502, failure);
    co_return;
  }
  ClientResponse& response = outcome.response;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(response.headersAt - start).count();
  TextMap headers;
  for (auto& [name, value] : response.headers) {
    std::string canonical = canonicalHeaderName(name);
    if (canonical == "Transfer-Encoding") continue;
    auto [it, fresh] = headers.try_emplace(canonical, value);
    if (!fresh) it->second += ", " + value;
  }
  JsonObject object;
  object.add("body", response.body)
      .add("durationMs", static_cast<std::int64_t>(took))
      .add("headers", headers)
      .add("sizeBytes", static_cast<std::int64_t>(response.body.size()))
      .add("statusCode", static_cast<std::int64_t>(response.status))
      .add("statusText", response.statusText);
  // A cut body says so, so that a page can tell it from a whole one.
  if (!response.bodyError.empty()) object.add("bodyError", response.bodyError);
  co_await writeJsonReply(reply, 200, object);
}

}  // namespace qv
