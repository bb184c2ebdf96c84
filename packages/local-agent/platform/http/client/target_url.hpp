// Target URLs as a page types them into a request box: parsed as URL
// references, with merely unencoded characters encoded for the wire.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace qv {

struct TargetUrl {
  std::string scheme;  // lower case; empty when the URL has none
  std::string host;    // as written, without brackets for IPv6
  std::string port;    // empty when none is written
  std::string user, password;
  bool hasUserinfo = false;
  std::string wire;    // scheme, authority without userinfo, path and query: what is requested
  std::string shown;   // the whole URL, encoded, a password as "***": what error texts show
  std::string encoded; // the whole URL, encoded
};

// Fails with "parse \"URL\": reason" for control bytes, malformed percent
// escapes, a host with characters a host cannot have and a non-numeric port.
Result<TargetUrl> parseTargetUrl(std::string_view text);

// The redirect target: the Location value resolved against the URL that
// received it; on failure the cause for the error text.
Result<TargetUrl> resolveLocation(const TargetUrl& base, std::string_view location);

}  // namespace qv
