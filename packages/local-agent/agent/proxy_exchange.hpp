// The forwarding proxy's outgoing exchange: every hop, redirects included,
// within the one time limit, with the agent's rules for what each hop sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "agent/proxy_options.hpp"
#include "platform/base/asio.hpp"
#include "platform/http/client/client.hpp"
#include "platform/http/client/proxy_settings.hpp"
#include "platform/http/client/target_url.hpp"

namespace qv {

// At most this many hops: the first request and nine redirects.
inline constexpr int kMaxRedirects = 10;

// The request the page described, checked: the first hop's.
struct TargetRequest {
  std::string method;
  TargetUrl url;
  std::map<std::string, std::string> entries;  // canonical names
  std::shared_ptr<const std::string> body;     // null: none
};

// What bounds the whole exchange (its end in time, the size of a body) and
// how each hop connects, which reach every hop as they are; what is done with
// a redirect; the page's proxy and name lookups, chosen again for each hop.
struct ExchangeRules : HopRules {
  RedirectMode redirects = RedirectMode::follow;
  int maxRedirectsFollowed = kMaxRedirects - 1;  // one more ends the exchange
  std::optional<ProxyUrl> proxy;                 // the page's, instead of the environment's
  std::vector<AddressOverride> resolve;          // the page's own name lookups
};

// What the redirects so far have changed about the fields a hop sends.
struct HopPolicy {
  bool keepSensitive = true;       // still the first host or one of its subdomains
  bool bodyFieldsDropped = false;  // a redirect turned the request into a GET
  std::string referer;             // the hop before, when it may be told
};

// The request of one hop: the exchange's rules as they are, the page's
// entries (canonical names) as the policy lets them go, the agent's
// User-Agent unless an entry replaces it, credentials from the URL, the
// Referer, gzip unless the page chose an encoding or a range, and the page's
// address for the hop's host and port.
ClientRequest hopRequest(const std::string& method, const TargetUrl& url,
                         const std::map<std::string, std::string>& entries,
                         const std::shared_ptr<const std::string>& body, const HopPolicy& policy,
                         const ExchangeRules& rules, std::string proxy);

// Whether a response is the exchange's last one, which the page gets: not a
// redirect that the rules follow or refuse.
bool endsTheExchange(const ExchangeRules& rules, int status,
                     const std::vector<std::pair<std::string, std::string>>& fields);

// A response that was not the last one: a redirect followed.
struct HopRecord {
  std::string url;  // as error texts show it
  int status = 0;
};

struct ExchangeOutcome {
  std::string error;  // the whole error text for the 502 reply; empty on success
  // The last hop's: on a failure, its details when they were asked for.
  ClientResponse response;
  std::vector<HopRecord> hops;
};

// The page's entries are sent on the first hop as given (canonical names);
// on later hops credentials go only to the same host or its subdomains, a
// 301, 302 or 303 turns the method into GET and drops the body with its
// fields, and a Referer names the hop before. A redirect may instead be the
// final response, or refused.
asio::awaitable<ExchangeOutcome> exchangeFollowingRedirects(TargetRequest request, const ExchangeRules& rules);

}  // namespace qv
