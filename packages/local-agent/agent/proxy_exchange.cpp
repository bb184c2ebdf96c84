// The forwarding proxy's outgoing exchange: the redirect loop, and what each
// hop sends.
#include "agent/proxy_exchange.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <set>

#include "agent/build_info.hpp"
#include "platform/base/ascii.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/offload.hpp"
#include "platform/base/text_quote.hpp"
#include "platform/http/client/proxy_settings.hpp"
#include "platform/http/client/system_proxy.hpp"
#include "platform/http/http_tokens.hpp"

namespace qv {

namespace {

using Entries = std::map<std::string, std::string>;

// Fields that come to this size on are checked, and copied into each hop's
// request, on a worker: scanning and copying a field of ten megabytes held
// the io thread for milliseconds.
constexpr std::size_t kEntriesHandledOnAWorker = 64 * 1024;

bool handledOnAWorker(const Entries& entries) {
  std::size_t size = 0;
  for (auto& [name, value] : entries) size += name.size() + value.size();
  return size >= kEntriesHandledOnAWorker;
}

bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string::npos) return false;  // an IPv6 literal
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

// "GET" gives "Get", "DELETE" gives "Delete".
std::string operationWord(std::string_view method) {
  std::string word(method);
  for (std::size_t i = 1; i < word.size(); ++i) word[i] = lowerAsciiChar(word[i]);
  return word;
}

bool validFieldValue(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

// The first field that cannot be sent, in the words of its fault.
std::optional<std::string> faultOfEntries(const Entries& entries) {
  for (auto& [name, value] : entries) {
    if (!isHttpToken(name)) return "invalid header field name " + quoteText(name);
    if (!validFieldValue(value)) return "invalid header field value for " + quoteText(name);
  }
  return std::nullopt;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const std::set<std::string> kNeverSent = {"Host", "Content-Length", "Transfer-Encoding", "Trailer"};
const std::set<std::string> kSensitive = {"Authorization", "Www-Authenticate", "Cookie", "Cookie2",
                                          "Proxy-Authorization", "Proxy-Authenticate"};
const std::set<std::string> kBodyFields = {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"};

std::string locationOf(const std::vector<std::pair<std::string, std::string>>& fields) {
  for (auto& [name, value] : fields)
    if (equalsIgnoreCase(name, "Location")) return value;
  return {};
}

const std::string* entry(const Entries& entries, const std::string& name) {
  auto it = entries.find(name);
  return it == entries.end() ? nullptr : &it->second;
}

// The port a hop's URL connects to: as written, else its scheme's own; 0
// for one past the last port, which no entry names.
std::uint16_t portOf(const TargetUrl& url) {
  if (url.port.empty()) return url.scheme == "https" ? 443 : 80;
  unsigned long port = 0;
  for (char c : url.port)
    if ((port = port * 10 + static_cast<unsigned long>(c - '0')) > 65535) return 0;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

ClientRequest hopRequest(const std::string& method, const TargetUrl& url, const Entries& entries,
                         const std::shared_ptr<const std::string>& body, const HopPolicy& policy,
                         const ExchangeRules& rules, std::string proxy) {
  ClientRequest request;
  static_cast<HopRules&>(request) = rules;
  request.method = method;
  request.url = url.wire;
  request.body = body;
  request.proxy = std::move(proxy);
  if (auto* given = overrideFor(rules.resolve, url.host, portOf(url))) request.connectAddress = given->address;
  const std::string* userAgent = entry(entries, "User-Agent");
  request.headers.emplace_back("User-Agent", userAgent ? *userAgent : "quorvik-agent/" + std::string(kAgentVersion));
  for (auto& [name, value] : entries) {
    if (kNeverSent.count(name) || name == "User-Agent") continue;
    if (!policy.keepSensitive && kSensitive.count(name)) continue;
    if (policy.bodyFieldsDropped && kBodyFields.count(name)) continue;
    request.headers.emplace_back(name, value);
  }
  if (url.hasUserinfo && !entry(entries, "Authorization"))
    request.headers.emplace_back("Authorization", "Basic " + base64Encode(url.user + ":" + url.password));
  if (!policy.referer.empty() && !entry(entries, "Referer")) request.headers.emplace_back("Referer", policy.referer);
  const std::string* acceptEncoding = entry(entries, "Accept-Encoding");
  const std::string* range = entry(entries, "Range");
  request.askGzip = !(acceptEncoding && !acceptEncoding->empty()) && !(range && !range->empty()) && method != "HEAD";
  return request;
}

bool endsTheExchange(const ExchangeRules& rules, int status,
                     const std::vector<std::pair<std::string, std::string>>& fields) {
  return rules.redirects == RedirectMode::manual || !isRedirectStatus(status) || locationOf(fields).empty();
}

namespace {

asio::awaitable<ExchangeOutcome> followRedirects(TargetRequest& request, const ExchangeRules& rules) {
  std::string method = std::move(request.method);
  TargetUrl url = std::move(request.url);
  const Entries& entries = request.entries;
  std::shared_ptr<const std::string> body = std::move(request.body);
  const std::string word = operationWord(method);
  std::vector<HopRecord> hops;
  auto failure = [&](std::string_view shownUrl, std::string_view cause, ClientResponse last = {}) {
    ExchangeOutcome o;
    o.error = word + " " + quoteText(shownUrl) + ": " + std::string(cause);
    o.response = std::move(last);
    o.hops = std::move(hops);
    return o;
  };
  // Checked once, before anything is sent.
  const bool onAWorker = handledOnAWorker(entries);
  std::optional<std::string> fault;
  if (onAWorker)
    fault = co_await offload([&] { return faultOfEntries(entries); });
  else
    fault = faultOfEntries(entries);
  if (fault) co_return failure(url.shown, *fault);
  const std::string firstHost = lowerAscii(url.host);
  HopPolicy policy;
  for (int hop = 0;; ++hop) {
    if (url.scheme != "http" && url.scheme != "https")
      co_return failure(url.shown, "unsupported protocol scheme " + quoteText(url.scheme));
    if (url.host.empty()) co_return failure(url.shown, "http: no Host in request URL");
    if (hop > 0 && !isDomainOrSubdomain(lowerAscii(url.host), firstHost)) policy.keepSensitive = false;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return failure(url.shown, kPageGone);

    std::optional<std::string> proxy = proxyWithoutTheSystem(rules.proxy, url.scheme, url.host, url.port);
    if (!proxy) proxy = co_await systemProxyFor(url);
    ClientRequest hopped;
    if (onAWorker)
      hopped = co_await offload([&] { return hopRequest(method, url, entries, body, policy, rules, std::move(*proxy)); });
    else
      hopped = hopRequest(method, url, entries, body, policy, rules, std::move(*proxy));
    ClientResponse response = co_await performExchange(std::move(hopped));
    if (!response.error.empty()) {
      // The page named the proxy; it is told which one failed, never its password.
      std::string cause = response.proxyFailed && rules.proxy && !rules.proxy->url.empty()
                              ? "proxy " + quoteText(rules.proxy->shown) + ": " + response.error
                              : response.error;
      co_return failure(url.shown, cause, std::move(response));
    }

    if (endsTheExchange(rules, response.status, response.headers))
      co_return ExchangeOutcome{{}, std::move(response), std::move(hops)};
    std::string location = locationOf(response.headers);
    auto next = resolveLocation(url, location);
    const int status = response.status;
    if (rules.redirects == RedirectMode::error)
      co_return failure(url.shown, "redirect to " + quoteText(next ? next->shown : location) + " refused",
                        std::move(response));
    if (hop >= rules.maxRedirectsFollowed) {
      int received = hop + 1;
      co_return failure(location,
                        "stopped after " + std::to_string(received) + (received == 1 ? " redirect" : " redirects"),
                        std::move(response));
    }
    if (!next) co_return failure(url.shown, next.error(), std::move(response));
    if (rules.wantDetails) hops.push_back({url.shown, status});
    if (status == 301 || status == 302 || status == 303) {
      if (method != "HEAD") method = "GET";
      body.reset();
      policy.bodyFieldsDropped = true;
    }
    // The page's URL without credentials, unless that would tell an http page
    // about an https one.
    policy.referer = url.scheme == "https" && next->scheme == "http" ? "" : url.wire;
    url = std::move(*next);
  }
}

}  // namespace

asio::awaitable<ExchangeOutcome> exchangeFollowingRedirects(TargetRequest request, const ExchangeRules& rules) {
  ExchangeOutcome outcome = co_await followRedirects(request, rules);
  if (handledOnAWorker(request.entries)) releaseOnAWorker(std::move(request.entries));
  co_return outcome;
}

}  // namespace qv
