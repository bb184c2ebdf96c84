// What a page is shown of an X.509 certificate, read from its DER bytes: the
// same text on every system, whatever TLS library delivered the bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace qv {

struct CertificateSummary {
  std::string subject, issuer;       // RFC 4514 text, most specific first: "CN=localhost,O=Example"
  std::string notBefore, notAfter;   // RFC 3339 in UTC: "2026-12-17T14:05:06Z"
  std::vector<std::string> altNames; // DNS names, IP addresses, mail addresses and URIs, in order
  std::string sha256;                // lower-case hex of the DER bytes, filled by the caller
  bool operator==(const CertificateSummary&) const = default;
};

// Fails when the bytes are not one DER certificate, with the part that is wrong.
Result<CertificateSummary> summarizeCertificate(std::string_view der);

}  // namespace qv
