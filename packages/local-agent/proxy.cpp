// The forwarding proxy: performs the HTTP request a page describes in JSON,
// following redirects hop by hop, and hands back what the target answered.
#include <chrono>
#include <set>

#include "agent_server.hpp"
#include "build_info.hpp"
#include "platform/ascii_text.hpp"
#include "platform/http_client.hpp"
#include "platform/http_tokens.hpp"
#include "platform/proxy_settings.hpp"
#include "platform/reply_shapes.hpp"
#include "platform/target_url.hpp"
#include "platform/text_quote.hpp"
#include "proxy_request.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kExchangeLimit = std::chrono::seconds(30);
constexpr int kMaxRedirects = 10;

std::string base64(std::string_view in) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(table[(v >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {table[(v >> 18) & 63], table[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {table[(v >> 18) & 63], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string::npos) return false;  // an IPv6 literal
  return sub.size() > parent.size() && sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// "GET" gives "Get", "DELETE" gives "Delete".
std::string operationWord(std::string_view method) {
  std::string word(method);
  for (std::size_t i = 1; i < word.size(); ++i)
    if (word[i] >= 'A' && word[i] <= 'Z') word[i] = static_cast<char>(word[i] + 32);
  return word;
}

bool validFieldValue(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

const std::set<std::string> kNeverSent = {"Host", "Content-Length", "Transfer-Encoding", "Trailer"};
const std::set<std::string> kSensitive = {"Authorization", "Www-Authenticate", "Cookie", "Cookie2",
                                          "Proxy-Authorization", "Proxy-Authenticate"};
const std::set<std::string> kBodyFields = {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"};

struct Outcome {
  std::string error;  // the whole error text for the 502 reply
  ClientResponse response;
};

// Every hop of the exchange, redirects included, within the one time limit.
asio::awaitable<Outcome> exchange(std::string method, TargetUrl url, const std::map<std::string, std::string>& entries,
                                  std::optional<std::string> body, Clock::time_point deadline) {
  const std::string word = operationWord(method);
  auto failure = [&](std::string_view shownUrl, std::string_view cause) {
    Outcome o;
    o.error = word + " " + quoteText(shownUrl) + ": " + std::string(cause);
    return o;
  };
  // Checked once, before anything is sent.
  for (auto& [name, value] : entries) {
    if (!isHttpToken(name)) co_return failure(url.shown, "invalid header field name " + quoteText(name));
    if (!validFieldValue(value)) co_return failure(url.shown, "invalid header field value for " + quoteText(name));
  }
  const std::string firstHost = lowerAscii(url.host);
  bool keepSensitive = true, bodyFieldsDropped = false;
  std::string referer;
  for (int hop = 0;; ++hop) {
    if (url.scheme != "http" && url.scheme != "https")
      co_return failure(url.shown, "unsupported protocol scheme " + quoteText(url.scheme));
    if (url.host.empty()) co_return failure(url.shown, "http: no Host in request URL");
    if (hop > 0 && !isDomainOrSubdomain(lowerAscii(url.host), firstHost)) keepSensitive = false;

    ClientRequest request;
    request.method = method;
    request.url = url.wire;
    request.body = body;
    request.deadline = deadline;
    request.proxy = processProxySettings().proxyFor(url.scheme, url.host, url.port);
    auto entry = [&](const std::string& name) -> const std::string* {
      auto it = entries.find(name);
      return it == entries.end() ? nullptr : &it->second;
    };
    const std::string* userAgent = entry("User-Agent");
    request.headers.emplace_back("User-Agent", userAgent ? *userAgent : "quorvik-agent/" + std::string(kAgentVersion));
    for (auto& [name, value] : entries) {
      if (kNeverSent.count(name) || name == "User-Agent") continue;
      if (!keepSensitive && kSensitive.count(name)) continue;
      if (bodyFieldsDropped && kBodyFields.count(name)) continue;
      request.headers.emplace_back(name, value);
    }
    if (url.hasUserinfo && !entry("Authorization"))
      request.headers.emplace_back("Authorization", "Basic " + base64(url.user + ":" + url.password));
    if (!referer.empty() && !entry("Referer")) request.headers.emplace_back("Referer", referer);
    const std::string* acceptEncoding = entry("Accept-Encoding");
    const std::string* range = entry("Range");
    request.askGzip = !(acceptEncoding && !acceptEncoding->empty()) && !(range && !range->empty()) && method != "HEAD";

    ClientResponse response = co_await performExchange(std::move(request));
    if (!response.error.empty()) co_return failure(url.shown, response.error);

    int status = response.status;
    std::string location;
    for (auto& [name, value] : response.headers)
      if (equalsIgnoreCase(name, "Location")) {
        location = value;
        break;
      }
    bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                    !location.empty();
    if (!redirect) co_return Outcome{{}, std::move(response)};
    if (hop + 1 >= kMaxRedirects) co_return failure(location, "stopped after 10 redirects");
    std::string cause;
    auto next = resolveLocation(url, location, cause);
    if (!next) co_return failure(url.shown, cause);
    if (status == 301 || status == 302 || status == 303) {
      if (method != "HEAD") method = "GET";
      body.reset();
      bodyFieldsDropped = true;
    }
    // The page's URL without credentials, unless that would tell an http page
    // about an https one.
    referer = url.scheme == "https" && next->scheme == "http" ? "" : url.wire;
    url = std::move(*next);
  }
}

}  // namespace

asio::awaitable<void> AgentServer::handleProxy(ReplyWriter& reply, Request& request) const {
  if (request.method != "POST") {
    co_await writePlainError(reply, 405, "Method Not Allowed");
    co_return;
  }
  ProxyRequest posted;
  std::string error = co_await readProxyRequest(request, posted);
  if (!error.empty()) {
    co_await writePlainError(reply, 400, "Invalid JSON payload: " + error);
    co_return;
  }
  std::string method = upperMethod(posted.Method);
  if (method.empty()) method = "GET";
  if (!isHttpToken(method)) {
    co_await writePlainError(reply, 400, "Failed to create target request: invalid method " + quoteText(method));
    co_return;
  }
  auto url = parseTargetUrl(posted.URL, error);
  if (!url) {
    co_await writePlainError(reply, 400, "Failed to create target request: " + error);
    co_return;
  }
  std::map<std::string, std::string> entries;
  for (auto& [name, value] : posted.Headers) entries[canonicalHeaderName(name)] = value;
  std::optional<std::string> body;
  if (!posted.Body.empty()) body = posted.Body;

  auto start = Clock::now();
  Outcome outcome = co_await exchange(method, std::move(*url), entries, std::move(body), start + kExchangeLimit);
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
