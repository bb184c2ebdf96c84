// A PEM text of certificates, each read before any of them is trusted.
#include <set>

#include "platform/tls/certificate_summary.hpp"
#include "platform/tls/pem.hpp"
#include "platform/tls/tls_material.hpp"

namespace qv {

Result<std::string> checkedCertificatesPem(std::string_view pem, std::string_view member) {
  std::string quoted;
  quoted.append("\"").append(member).append("\"");
  auto blocks = pemBlocks(pem);
  if (!blocks) return Failure{quoted + " is not PEM text: " + blocks.error()};
  std::string out;
  int count = 0;
  std::set<std::string> seen;
  for (auto& block : *blocks) {
    if (block.label != "CERTIFICATE") continue;
    ++count;
    auto summary = summarizeCertificate(block.bytes);
    if (!summary)
      return Failure{quoted + " certificate " + std::to_string(count) + " does not parse: " + summary.error()};
    // Trust is a set: a certificate given twice is handed on once, as
    // OpenSSL's store takes longer for each certificate it already holds.
    if (seen.insert(block.bytes).second) out += pemText("CERTIFICATE", block.bytes);
  }
  if (count == 0) return Failure{quoted + " holds no PEM certificate (-----BEGIN CERTIFICATE-----)"};
  return out;
}

}  // namespace qv
