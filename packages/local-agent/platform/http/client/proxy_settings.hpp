// Which proxy, if any, an outgoing exchange goes through: HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY (or their lower-case forms), read once.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace qv {

struct ProxySettings {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  static ProxySettings fromEnvironment();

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

}  // namespace qv
