// The opt-in members a page may post beside the plain four, checked: binary
// bodies both ways, every response field, redirect control, the time limit,
// the body bound, the connection's controls (TLS, proxy, HTTP version, its
// own name lookups) and the details of how it went; and a WebSocket's
// subprotocols and message bound. A page that posts none of
// them gets the plain reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/client/address_override.hpp"
#include "platform/http/client/client.hpp"
#include "platform/http/client/proxy_settings.hpp"
#include "platform/tls/tls_settings.hpp"

namespace qv {

enum class BodyEncoding { text, base64 };
enum class ResponseEncoding { text, base64, automatic };
enum class RedirectMode { follow, manual, error };

struct ProxyOptions {
  BodyEncoding bodyEncoding = BodyEncoding::text;
  ResponseEncoding responseEncoding = ResponseEncoding::text;
  bool headerList = false;
  RedirectMode redirect = RedirectMode::follow;
  std::optional<int> maxRedirects;  // redirects followed at most
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::uint64_t> maxBodyBytes;
  std::optional<TlsSettings> tls;
  // The page's own proxy instead of the environment's; an empty URL is
  // "direct", which takes none.
  std::optional<ProxyUrl> proxy;
  HttpVersionChoice httpVersion = HttpVersionChoice::automatic;
  bool details = false;
  // The reply as JSON lines while the body arrives; after the head only the
  // target's silence for idleTimeout ends it.
  bool stream = false;
  std::optional<std::chrono::milliseconds> idleTimeout;
  // "host:port" to the address each hop to it connects to.
  std::vector<AddressOverride> resolve;
  // A WebSocket's: the subprotocols offered, and the bound on one message.
  std::vector<std::string> protocols;
  std::optional<std::uint64_t> maxMessageBytes;
  bool operator==(const ProxyOptions&) const = default;
};

inline constexpr int kMaxRedirectsAllowed = 20;
inline constexpr std::int64_t kLongestTimeoutMs = 600000;
inline constexpr std::int64_t kLongestIdleTimeoutMs = 3600000;
inline constexpr std::size_t kMostResolveEntries = 256;
inline constexpr std::size_t kMostProtocols = 64;
inline constexpr std::int64_t kLargestMessageBytes = std::int64_t{256} << 20;

// Which route's members are read: the proxy's, or a WebSocket open's, which
// are the proxy's and a few of its own.
enum class PostedMembers { proxy, webSocketOpen };

}  // namespace qv
