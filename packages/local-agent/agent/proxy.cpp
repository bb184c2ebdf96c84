// The forwarding proxy: reads the HTTP request a page describes in JSON,
// performs it, and hands back what the target answered.
#include <algorithm>
#include <chrono>
#include <memory>

#include "agent/agent_server.hpp"
#include "agent/proxy_exchange.hpp"
#include "agent/proxy_reply.hpp"
#include "agent/proxy_request.hpp"
#include "agent/proxy_stream.hpp"
#include "platform/base/offload.hpp"
#include "platform/base/text_quote.hpp"
#include "platform/http/http_tokens.hpp"
#include "platform/http/page_watch.hpp"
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
// A build setting: how large a page's request body may be.
constexpr std::uint64_t kPostedBodyBound = QV_POSTED_BODY_BOUND;
// A body from this size on is freed on a worker: handing hundreds of
// megabytes back to the system keeps the kernel busy for a while.
constexpr std::size_t kFreedOnAWorker = 4 << 20;

// The first hop as the page described it: the method upper-cased (GET when
// empty) and a token, the URL parsed, the entries' names canonical.
Result<TargetRequest> targetRequestFrom(ProxyRequest& posted) {
  TargetRequest target;
  target.method = upperMethod(posted.Method);
  if (target.method.empty()) target.method = "GET";
  if (!isHttpToken(target.method)) return Failure{"invalid method " + quoteText(target.method)};
  auto url = parseTargetUrl(posted.URL);
  if (!url) return Failure{url.error()};
  target.url = std::move(*url);
  for (auto& [name, value] : posted.Headers) target.entries[canonicalHeaderName(name)] = std::move(value);
  if (!posted.Body.empty()) target.body = std::make_shared<const std::string>(std::move(posted.Body));
  return target;
}

// The limits and connection controls of the exchange; a longer time limit
// moves the reply's write limit with it.
ExchangeRules exchangeRulesFor(const ProxyOptions& options, Clock::time_point start, ReplyWriter& reply) {
  ExchangeRules rules;
  rules.deadline = start + kExchangeLimit;
  rules.bodyBound = kTargetBodyBound;
  if (options.timeout) {
    rules.deadline = start + *options.timeout;
    reply.extendWriteLimit(rules.deadline + kReplyMargin);
  }
  // A stream holds nothing, so only the page's own bound stops it.
  if (options.stream) rules.bodyBound = options.maxBodyBytes.value_or(UINT64_MAX);
  else if (options.maxBodyBytes) rules.bodyBound = std::min(*options.maxBodyBytes, kTargetBodyBound);
  rules.redirects = options.redirect;
  if (options.maxRedirects) rules.maxRedirectsFollowed = *options.maxRedirects;
  if (options.tls) rules.tls = std::make_shared<const TlsSettings>(*options.tls);
  rules.proxy = options.proxy;
  rules.httpVersion = options.httpVersion;
  rules.wantDetails = options.details;
  rules.resolve = options.resolve;
  return rules;
}

}  // namespace

asio::awaitable<void> AgentServer::handleProxy(ReplyWriter& reply, Request& request) const {
  if (request.method != "POST") {
    co_await writePlainError(reply, 405, "Method Not Allowed");
    co_return;
  }
  auto decoding = co_await readOrRefuseProxyRequest(reply, request, kPostedBodyBound);
  if (!decoding) co_return;
  ProxyRequestDecoding& read = *decoding;
  auto target = targetRequestFrom(read.request);
  if (!target) {
    co_await writePlainError(reply, 400, "Failed to create target request: " + target.error());
    co_return;
  }
  const auto start = Clock::now();
  ExchangeRules rules = exchangeRulesFor(read.options, start, reply);
  // Nothing more is read of the page while the exchange runs: its leaving ends the exchange.
  // Held here too, so that the last of it goes once the exchange is over.
  std::shared_ptr<const std::string> posted = target->body;
  if (read.options.stream) {
    co_await streamExchange(reply, request.page, std::move(*target), rules, read.options, read.request.URL, start);
  } else {
    ExchangeOutcome outcome =
        co_await untilPageLeaves(request.page, exchangeFollowingRedirects(std::move(*target), rules));
    if (!outcome.error.empty())
      co_await writeExchangeFailure(reply, outcome, read.request.URL, read.options, start);
    else
      co_await writeExchangeResponse(reply, outcome, read.options, start);
    if (outcome.response.body.size() >= kFreedOnAWorker) releaseOnAWorker(std::move(outcome));
  }
  if (posted && posted->size() >= kFreedOnAWorker) releaseOnAWorker(std::move(posted));
}

}  // namespace qv
