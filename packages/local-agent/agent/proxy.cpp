// The forwarding proxy: reads the HTTP request a page describes in JSON,
// performs it, and hands back what the target answered.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "agent/agent_server.hpp"
#include "agent/proxy_exchange.hpp"
#include "agent/proxy_request.hpp"
#include "platform/base/text_quote.hpp"
#include "platform/base/utf8.hpp"
#include "platform/http/http_tokens.hpp"
#include "platform/http/server/reply_shapes.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kExchangeLimit = std::chrono::seconds(30);
// What the server's write limit leaves for writing the reply after the
// exchange's own limit; a longer exchange keeps that margin.
constexpr auto kReplyMargin = std::chrono::seconds(5);
// A build setting: how much of a target's body is read at most. A page may
// ask for less, never for more.
constexpr std::uint64_t kTargetBodyBound = QV_TARGET_BODY_BOUND;

// Whether the body is UTF-8 throughout. Its pieces never split a character,
// so each is checked alone, and other requests run between them.
asio::awaitable<bool> isText(const PieceText& body) {
  for (auto& piece : body.pieces()) {
    if (!isValidUtf8(piece)) co_return false;
    if (body.pieces().size() > 1) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return true;
}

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
  const ProxyOptions& options = read.options;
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
  ExchangeRules rules{start + kExchangeLimit, kTargetBodyBound};
  if (options.timeout) {
    rules.deadline = start + *options.timeout;
    reply.extendWriteLimit(rules.deadline + kReplyMargin);
  }
  if (options.maxBodyBytes) rules.bodyBound = std::min(*options.maxBodyBytes, kTargetBodyBound);
  rules.redirects = options.redirect;
  if (options.maxRedirects) rules.redirectsFollowed = *options.maxRedirects;
  ExchangeOutcome outcome =
      co_await exchangeFollowingRedirects(method, std::move(*url), entries, std::move(body), rules);
  if (!outcome.error.empty()) {
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    JsonObject failure;
    failure.add("durationMs", static_cast<std::int64_t>(took)).add("error", outcome.error).add("targetURL", posted.URL);
    co_await writeJsonReply(reply, 502, failure);
    co_return;
  }
  ClientResponse& response = outcome.response;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(response.headersAt - start).count();
  // Values of a name joined, and, when asked for, every field line as
  // received under the same name.
  TextMap headers;
  TextPairs fieldLines;
  for (auto& [name, value] : response.headers) {
    std::string canonical = canonicalHeaderName(name);
    if (canonical == "Transfer-Encoding") continue;
    if (options.headerList) fieldLines.emplace_back(canonical, value);
    auto [it, fresh] = headers.try_emplace(std::move(canonical), value);
    if (!fresh) it->second += ", " + value;
  }
  JsonObject object;
  bool asBase64 = options.responseEncoding == ResponseEncoding::base64 ||
                  (options.responseEncoding == ResponseEncoding::automatic && !co_await isText(response.body));
  if (asBase64)
    object.add("body", AsBase64{&response.body}).add("bodyEncoding", "base64");
  else
    object.add("body", response.body);
  if (options.headerList) object.add("headerList", fieldLines);
  object.add("durationMs", static_cast<std::int64_t>(took))
      .add("headers", headers)
      .add("sizeBytes", static_cast<std::int64_t>(response.body.size()))
      .add("statusCode", static_cast<std::int64_t>(response.status))
      .add("statusText", response.statusText);
  // A cut body says so, so that a page can tell it from a whole one.
  if (!response.bodyError.empty()) object.add("bodyError", response.bodyError);
  co_await writeJsonReply(reply, 200, object);
}

}  // namespace qv
