// A page's own answer to a name lookup: "host:port" connects to a given
// address, while the URL, Host, SNI and the certificate check keep the name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace qv {

struct AddressOverride {
  std::string host;  // lower case; an IPv6 literal without brackets
  std::uint16_t port = 0;
  std::string address;  // an IP literal in its usual form, without brackets
  bool operator==(const AddressOverride&) const = default;
};

// A "host:port" key ("[v6]:port" for an IPv6 host) and an IPv4 or IPv6
// address (brackets allowed); the failure says which of the two is wrong.
Result<AddressOverride> parseAddressOverride(std::string_view key, std::string_view address);

// The entry for a host (as a URL has it, IPv6 without brackets, any case) and
// its port, or null.
const AddressOverride* overrideFor(const std::vector<AddressOverride>& overrides, std::string_view host,
                                   std::uint16_t port);

}  // namespace qv
