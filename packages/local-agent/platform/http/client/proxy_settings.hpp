// Which proxy, if any, an outgoing exchange goes through: HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY (or their lower-case forms), read once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace qv {

struct ProxySettings {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  static ProxySettings fromEnvironment();

  // Whether HTTP_PROXY or HTTPS_PROXY names a proxy; without either, the
  // system's settings are asked (NO_PROXY still holds).
  bool namesAProxy() const { return !httpProxy.empty() || !httpsProxy.empty(); }

  // Whether the target is reached directly whatever a proxy setting says:
  // localhost, loopback addresses, and what NO_PROXY names.
  bool reachedDirectly(std::string_view scheme, std::string_view host, std::string_view port) const;

  // The proxy for a target, or empty for a direct connection. Localhost and
  // loopback addresses are always reached directly. NO_PROXY holds "*",
  // domains (with or without a leading "." or "*."), IP addresses and CIDR
  // ranges, each optionally with a port.
  std::string proxyFor(std::string_view scheme, std::string_view host, std::string_view port) const;
};

// A proxy a page names for its exchange: what libcurl is given, and the same
// with its password as "***" for error texts.
struct ProxyUrl {
  std::string url;
  std::string shown;
  bool operator==(const ProxyUrl&) const = default;
};

// http, https, socks5 or socks5h, a host, perhaps credentials and a port,
// and nothing after them but "/". The failure says what is wrong.
Result<ProxyUrl> parseProxyUrl(std::string_view text);

// The process's settings, read from the environment at the first call.
const ProxySettings& processProxySettings();

// The proxy of one hop (empty for a direct connection) when the page or the
// environment decides it: the page's when it named one, else the
// environment's. Nothing when the system's settings are to be asked.
std::optional<std::string> proxyWithoutTheSystem(const std::optional<ProxyUrl>& page, std::string_view scheme,
                                                 std::string_view host, std::string_view port);

}  // namespace qv
