// The forwarding proxy's outgoing exchange: every hop, redirects included,
// within the one time limit, with the agent's rules for what each hop sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "agent/proxy_options.hpp"
#include "platform/base/asio.hpp"
#include "platform/http/client/client.hpp"
#include "platform/http/client/target_url.hpp"

namespace qv {

// At most this many hops: the first request and nine redirects.
inline constexpr int kMaxRedirects = 10;

// What bounds the whole exchange (its end in time, the size of a body) and
// what is done with a redirect.
struct ExchangeRules {
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t bodyBound = 0;
  RedirectMode redirects = RedirectMode::follow;
  int redirectsFollowed = kMaxRedirects - 1;  // at most; one more ends the exchange
};

struct ExchangeOutcome {
  std::string error;  // the whole error text for the 502 reply; empty on success
  ClientResponse response;
};

// The page's entries are sent on the first hop as given (canonical names);
// on later hops credentials go only to the same host or its subdomains, a
// 301, 302 or 303 turns the method into GET and drops the body with its
// fields, and a Referer names the hop before. A redirect may instead be the
// final response, or refused.
asio::awaitable<ExchangeOutcome> exchangeFollowingRedirects(std::string method, TargetUrl url,
                                                            const std::map<std::string, std::string>& entries,
                                                            std::optional<std::string> body,
                                                            const ExchangeRules& rules);

}  // namespace qv
