// Which proxy, if any, an outgoing exchange goes through.
#include "platform/http/client/proxy_settings.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/base/ascii.hpp"
#include "platform/base/environment.hpp"
#include "platform/http/client/system_proxy.hpp"

namespace qv {

namespace {

std::string environment(const char* upper, const char* lower) {
  std::string value = environmentText(upper);
  return value.empty() ? environmentText(lower) : value;
}

// An address as 16 bytes (IPv4 mapped into IPv6), or nothing.
std::optional<std::array<unsigned char, 16>> parseAddress(std::string_view text) {
  // Plain addresses only: a zone names no address of its own.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  std::array<unsigned char, 16> out{};
  if (address.is_v4()) {
    out[10] = out[11] = 0xFF;
    auto bytes = address.to_v4().to_bytes();
    std::memcpy(out.data() + 12, bytes.data(), bytes.size());
  } else {
    auto bytes = address.to_v6().to_bytes();
    std::memcpy(out.data(), bytes.data(), bytes.size());
  }
  return out;
}

bool isLoopback(const std::array<unsigned char, 16>& a) {
  static const std::array<unsigned char, 16> v6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool mapped = std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) && a[10] == 0xFF &&
                a[11] == 0xFF;
  return a == v6 || (mapped && a[12] == 127);
}

bool inRange(const std::array<unsigned char, 16>& ip, const std::array<unsigned char, 16>& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((ip[static_cast<std::size_t>(i)] & mask) != (net[static_cast<std::size_t>(i)] & mask)) return false;
  }
  return true;
}

// A NO_PROXY entry's host and port, the port empty when it names none.
struct HostPort {
  std::string_view host, port;
};

// "host:port" or "[v6]:port" split; the whole text is the host when there is
// no port part.
HostPort splitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return {s, {}};
    return {s.substr(1, close - 1), s.substr(close + 2)};
  }
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return {s, {}};
  return {s.substr(0, colon), s.substr(colon + 1)};
}

// True when NO_PROXY names the target.
bool bypassed(std::string_view noProxy, const std::string& host, std::string_view port,
              const std::optional<std::array<unsigned char, 16>>& ip) {
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    std::string_view raw = noProxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string entry = lowerAscii(trimBlanks(raw));
    start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseAddress(entry.substr(0, slash));
      int bits = std::atoi(entry.c_str() + slash + 1);
      if (net && ip) {
        bool v4 = entry.find(':') == std::string::npos;
        if (inRange(*ip, *net, v4 ? bits + 96 : bits)) return true;
      }
      continue;
    }
    auto [entryHost, entryPort] = splitHostPort(entry);
    if (entryHost.empty()) continue;
    if (auto entryIp = parseAddress(entryHost)) {
      if (ip && *ip == *entryIp && (entryPort.empty() || entryPort == port)) return true;
      continue;
    }
    std::string domain(entryHost);
    if (domain.starts_with("*.")) domain.erase(0, 1);
    bool matchHost = domain[0] != '.';
    if (matchHost) domain.insert(domain.begin(), '.');
    bool suffix = host.ends_with(domain);
    if ((suffix || (matchHost && host == domain.substr(1))) && (entryPort.empty() || entryPort == port)) return true;
  }
  return false;
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  return {environment("HTTP_PROXY", "http_proxy"), environment("HTTPS_PROXY", "https_proxy"),
          environment("NO_PROXY", "no_proxy")};
}

bool ProxySettings::reachedDirectly(std::string_view scheme, std::string_view rawHost, std::string_view port) const {
  std::string host = lowerAscii(trimBlanks(rawHost));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (host == "localhost") return true;
  auto ip = parseAddress(host);
  if (ip && isLoopback(*ip)) return true;
  return bypassed(noProxy, host, port, ip);
}

std::string ProxySettings::proxyFor(std::string_view scheme, std::string_view host, std::string_view port) const {
  const std::string& proxy = scheme == "https" ? httpsProxy : scheme == "http" ? httpProxy : std::string();
  if (proxy.empty() || reachedDirectly(scheme, host, port)) return {};
  return proxy;
}

Result<ProxyUrl> parseProxyUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Failure{"it does not parse as a URL"};
  boost::urls::url_view u = *parsed;
  std::string scheme = lowerAscii(std::string_view(u.scheme()));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
    return Failure{"its scheme must be http, https, socks5 or socks5h"};
  if (u.encoded_host().empty()) return Failure{"it has no host"};
  if (u.has_port()) {
    std::string_view port = u.port();
    if (port.empty() || port.size() > 5 || std::stoul(std::string(port)) - 1 > 65534)
      return Failure{"its port must be from 1 to 65535"};
  }
  if ((!u.encoded_path().empty() && u.encoded_path() != "/") || u.has_query() || u.has_fragment())
    return Failure{"it must name the proxy alone, with no path, query or fragment"};
  // libcurl decodes the credentials and, finding a control character, goes
  // on without the proxy: a page that names one must never go direct.
  auto carriesControl = [](const std::string& decoded) {
    return std::any_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  };
  if (carriesControl(u.user()) || carriesControl(u.password()))
    return Failure{"its user name and password cannot hold a control character (%00 to %1F)"};
  ProxyUrl out{std::string(u.buffer()), std::string(u.buffer())};
  if (u.has_password()) {
    boost::urls::url redacted = u;
    redacted.set_encoded_password("***");
    out.shown = redacted.buffer();
  }
  return out;
}

const ProxySettings& processProxySettings() {
  static const ProxySettings settings = ProxySettings::fromEnvironment();
  return settings;
}

std::optional<std::string> proxyWithoutTheSystem(const std::optional<ProxyUrl>& page, std::string_view scheme,
                                                 std::string_view host, std::string_view port) {
  if (page) return page->url;
  const ProxySettings& environment = processProxySettings();
  if (environment.namesAProxy() || !systemHasProxySettings()) return environment.proxyFor(scheme, host, port);
  if (environment.reachedDirectly(scheme, host, port)) return std::string();
  return std::nullopt;
}

}  // namespace qv
