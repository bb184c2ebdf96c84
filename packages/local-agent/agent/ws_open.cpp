// The open route: the posted members read through the proxy's rows, the
// target's connection and handshake, and the page's answer: a ticket for the
// relay, the target's refusal, or the proxy's 502.
#include "agent/ws_open.hpp"

#include <algorithm>
#include <array>

#include "agent/agent_server.hpp"
#include "agent/proxy_reply.hpp"
#include "agent/proxy_request.hpp"
#include "platform/base/ascii.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/text_quote.hpp"
#include "platform/base/utf8.hpp"
#include "platform/http/client/client_rules.hpp"
#include "platform/http/client/curl_stream.hpp"
#include "platform/http/client/proxy_settings.hpp"
#include "platform/http/client/system_proxy.hpp"
#include "platform/http/http_tokens.hpp"
#include "platform/http/page_watch.hpp"
#include "platform/http/server/reply_shapes.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;
using Entries = std::map<std::string, std::string>;

// As the proxy's exchange.
constexpr auto kOpenLimit = std::chrono::seconds(30);
constexpr auto kReplyMargin = std::chrono::seconds(5);
// A posted open holds a few texts and at most a CA text and a client
// certificate (each bounded by its row).
constexpr std::uint64_t kPostedOpenBound = 8 << 20;
constexpr std::uint64_t kDefaultMessageBytes = std::uint64_t{16} << 20;

// The fields the agent's handshake writes itself, and where the page's wish
// goes instead. Sec-WebSocket-Extensions is the agent's too: it relays
// frames as they are and takes no compression.
struct OwnField {
  std::string_view name, instead;
};
constexpr std::array<OwnField, 6> kHandshakeOwn = {{
    {"Upgrade", ""},
    {"Connection", ""},
    {"Sec-WebSocket-Key", ""},
    {"Sec-WebSocket-Version", ""},
    {"Sec-WebSocket-Extensions", ""},
    {"Sec-WebSocket-Protocol", "\"protocols\""},
}};

bool validFieldValue(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

// The URL curl connects to: a WebSocket's scheme is HTTP's, upgraded.
TargetUrl httpFormOf(const TargetUrl& url) {
  TargetUrl http = url;
  const bool secure = url.scheme == "wss";
  http.scheme = secure ? "https" : "http";
  http.wire = http.scheme + url.wire.substr(url.scheme.size());
  return http;
}

// The Host field and the request target, from the URL as it goes on the wire.
std::pair<std::string, std::string> hostAndTarget(const std::string& wire) {
  std::size_t from = wire.find("://");
  from = from == std::string::npos ? 0 : from + 3;
  std::size_t end = wire.find_first_of("/?", from);
  std::string host = wire.substr(from, end == std::string::npos ? std::string::npos : end - from);
  std::string target = end == std::string::npos ? "/" : wire.substr(end);
  if (target.front() == '?') target.insert(0, "/");
  return {std::move(host), std::move(target)};
}

}  // namespace

std::string handshakeFieldRefusal(const Entries& entries) {
  for (auto& [name, value] : entries)
    for (auto& own : kHandshakeOwn)
      if (equalsIgnoreCase(name, own.name)) {
        std::string text = "\"headers\" cannot set " + quoteText(own.name) + ": the agent's handshake writes it";
        if (!own.instead.empty()) text.append("; use ").append(own.instead);
        return text;
      }
  return {};
}

asio::awaitable<WsOpening> openWsTarget(const TargetUrl& url, const Entries& entries, const ProxyOptions& options,
                                        const ExchangeRules& rules, Clock::time_point start) {
  WsOpening opening;
  auto fail = [&](std::string_view cause) { opening.error = "Get " + quoteText(url.shown) + ": " + std::string(cause); };
  // Checked before anything is sent, in the proxy's words.
  for (auto& [name, value] : entries) {
    if (!isHttpToken(name)) {
      fail("invalid header field name " + quoteText(name));
      co_return opening;
    }
    if (!validFieldValue(value)) {
      fail("invalid header field value for " + quoteText(name));
      co_return opening;
    }
  }
  const TargetUrl http = httpFormOf(url);
  std::optional<std::string> proxy = proxyWithoutTheSystem(rules.proxy, http.scheme, http.host, http.port);
  if (!proxy) proxy = co_await systemProxyFor(http);
  ClientRequest request = hopRequest("GET", http, entries, nullptr, HopPolicy{}, rules, std::move(*proxy));
  TargetHandshake handshake;
  handshake.fields = request.headers;
  handshake.protocols = options.protocols;
  handshake.deadline = rules.deadline;
  std::tie(handshake.host, handshake.target) = hostAndTarget(url.wire);

  CurlConnectOutcome connected = co_await connectThroughCurl(std::move(request));
  if (!connected.stream) {
    const ClientResponse& r = connected.response;
    // The page named the proxy; it is told which one failed, never its password.
    fail(r.proxyFailed && rules.proxy && !rules.proxy->url.empty() ? "proxy " + quoteText(rules.proxy->shown) + ": " + r.error
                                                                   : r.error);
    opening.exchange.response = std::move(connected.response);
    co_return opening;
  }
  opening.exchange.response.details = std::move(connected.response.details);
  auto side = co_await handshakeWithTarget(std::move(*connected.stream), std::move(handshake), opening.answer);
  if (opening.exchange.response.details && opening.answer.status != 0)
    opening.exchange.response.details->httpVersion = "1.1";
  if (!opening.answer.error.empty()) {
    if (opening.answer.timedOut) {
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      fail(timedOutText(took, 0) + std::string(kAwaitingHeadersNote));
    } else {
      fail(opening.answer.error);
    }
  }
  opening.side = std::move(side);
  co_return opening;
}

asio::awaitable<void> AgentServer::handleWsOpen(ReplyWriter& reply, Request& request) const {
  auto decoding = co_await readOrRefuseProxyRequest(reply, request, kPostedOpenBound, PostedMembers::webSocketOpen);
  if (!decoding) co_return;
  ProxyRequestDecoding& read = *decoding;
  auto url = parseTargetUrl(read.request.URL);
  if (!url) {
    co_await writePlainError(reply, 400, "Failed to create target request: " + url.error());
    co_return;
  }
  if (url->scheme == "http" || url->scheme == "https") {
    co_await writePlainError(reply, 400,
                             "\"url\" must be a ws:// or wss:// URL: for http and https use /api/proxy");
    co_return;
  }
  if (url->scheme != "ws" && url->scheme != "wss") {
    co_await writePlainError(reply, 400, "\"url\" must be a ws:// or wss:// URL, not " + quoteText(url->scheme));
    co_return;
  }
  if (url->host.empty()) {
    co_await writePlainError(reply, 400, "\"url\" has no host");
    co_return;
  }
  Entries entries;
  for (auto& [name, value] : read.request.Headers) entries[canonicalHeaderName(name)] = std::move(value);
  if (std::string refusal = handshakeFieldRefusal(entries); !refusal.empty()) {
    co_await writePlainError(reply, 400, refusal);
    co_return;
  }

  const ProxyOptions& options = read.options;
  const auto start = Clock::now();
  ExchangeRules rules;
  rules.deadline = start + kOpenLimit;
  if (options.timeout) {
    rules.deadline = start + *options.timeout;
    reply.extendWriteLimit(rules.deadline + kReplyMargin);
  }
  if (options.tls) rules.tls = std::make_shared<const TlsSettings>(*options.tls);
  rules.proxy = options.proxy;
  rules.httpVersion = HttpVersionChoice::http1;
  rules.wantDetails = options.details;
  rules.resolve = options.resolve;

  WsOpening opening =
      co_await untilPageLeaves(request.page, openWsTarget(*url, entries, options, rules, start));
  const TargetAnswer& answer = opening.answer;
  ReplyFields fields = replyFields(answer.headers, false);
  JsonObject object;
  object.add("durationMs", millisecondsBetween(start, Clock::now()));
  if (options.details) object.addOwnedRaw("details", exchangeDetailsJson(opening.exchange));
  if (!opening.side) {
    object.add("targetURL", read.request.URL);
    if (opening.refused()) {
      object.addOwned("error", "Get " + quoteText(url->shown) + ": the target answered " +
                                   std::to_string(answer.status) + " instead of upgrading to a WebSocket");
      object.add("statusCode", static_cast<std::int64_t>(answer.status)).add("headers", fields.headers);
      std::string_view body = answer.body;
      if (options.maxBodyBytes && body.size() > *options.maxBodyBytes) body = body.substr(0, *options.maxBodyBytes);
      if (isValidUtf8(body))
        object.add("body", body);
      else
        object.addOwned("body", base64Encode(body)).add("bodyEncoding", "base64");
    } else {
      object.add("error", opening.error);
    }
    co_await writeJsonReply(reply, 502, object);
    co_return;
  }
  RelayLimits limits;
  limits.maxMessageBytes = options.maxMessageBytes.value_or(kDefaultMessageBytes);
  if (options.idleTimeout) limits.idleTimeout = *options.idleTimeout;
  std::string ticket = issueTicketForTarget(*this, std::string(request.header("Origin")), std::move(opening.side),
                                            answer.protocol, limits);
  if (ticket.empty()) {
    JsonObject failure;
    failure.add("error", "no relay ticket could be made");
    co_await writeJsonReply(reply, 500, failure);
    co_return;
  }
  object.add("headers", fields.headers)
      .add("protocol", answer.protocol)
      .addOwned("relay", "ws://" + OwnHost + "/api/ws?ticket=" + ticket)
      .add("statusCode", static_cast<std::int64_t>(answer.status))
      .add("ticket", ticket);
  co_await writeJsonReply(reply, 200, object);
}

}  // namespace qv
