// A page's own answers to name lookups, parsed and matched.
#include "platform/http/client/address_override.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <optional>

#include "platform/base/ascii.hpp"
#include "platform/base/text_quote.hpp"

namespace qv {

namespace {

std::string_view unbracketed(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
  return text;
}

// An IP address in its usual form, or nothing. The URL parser's grammar is
// strict and the same everywhere (the system's, on Windows, also takes a
// port after the address).
std::optional<std::string> ipAddress(std::string_view text) {
  if (auto v4 = boost::urls::parse_ipv4_address(text)) return v4->to_string();
  if (auto v6 = boost::urls::parse_ipv6_address(text)) return v6->to_string();
  return std::nullopt;
}

bool isHostChar(char c) {
  return isAlnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

Result<AddressOverride> parseAddressOverride(std::string_view key, std::string_view address) {
  AddressOverride entry;
  auto badKey = [&] {
    return Failure{quoteText(key) + " is not \"host:port\" with a port from 1 to 65535"};
  };
  std::size_t colon = key.rfind(':');
  if (colon == std::string_view::npos) return badKey();
  std::string_view host = key.substr(0, colon), port = key.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !isDigits(port)) return badKey();
  unsigned number = 0;
  for (char c : port) number = number * 10 + static_cast<unsigned>(c - '0');
  if (number == 0 || number > 65535) return badKey();
  entry.port = static_cast<std::uint16_t>(number);
  if (host.starts_with('[')) {
    // An IPv6 host is written in brackets, as a URL writes it.
    if (!host.ends_with(']') || !boost::urls::parse_ipv6_address(unbracketed(host))) return badKey();
    entry.host = lowerAscii(unbracketed(host));
  } else {
    if (host.empty()) return badKey();
    for (char c : host)
      if (!isHostChar(c)) return badKey();
    entry.host = lowerAscii(host);
  }
  auto ip = ipAddress(unbracketed(address));
  if (!ip) return Failure{quoteText(address) + " is not an IPv4 or IPv6 address"};
  entry.address = std::move(*ip);
  return entry;
}

const AddressOverride* overrideFor(const std::vector<AddressOverride>& overrides, std::string_view host,
                                   std::uint16_t port) {
  for (auto& entry : overrides)
    if (entry.port == port && equalsIgnoreCase(entry.host, host)) return &entry;
  return nullptr;
}

}  // namespace qv
