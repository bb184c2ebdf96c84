// A client certificate opened once: its cost bounded before anything is
// derived, its outcome kept for the next exchange that gives it.
#include "platform/tls/derivation_iterations.hpp"
#include "platform/tls/tls_material.hpp"
#include "platform/tls/unlock_cache.hpp"

namespace qv {

namespace {

// A few dozen pages' certificates at once; each entry is a few KB.
constexpr std::size_t kRememberedCertificates = 32;

}  // namespace

std::string tooManyIterations(std::string_view member, std::uint64_t iterations) {
  std::string text = "\"";
  text.append(member).append("\" asks for ").append(std::to_string(iterations));
  return text.append(" iterations of key derivation, past the ")
      .append(std::to_string(kMostDerivationIterations))
      .append(" taken");
}

Result<TlsSettings> openClientCertificate(TlsSettings settings) {
  if (settings.certificateType == ClientCertificateType::none) return settings;
  if (settings.certificateType == ClientCertificateType::pkcs12) {
    auto iterations = mostPkcs12Iterations(settings.certificate);
    if (iterations && *iterations > kMostDerivationIterations) return Failure{tooManyIterations("tls.pfx", *iterations)};
  }
  static UnlockCache cache(kRememberedCertificates);
  const Sha256 key = unlockKeyOf(settings);
  if (auto found = cache.find(key)) {
    if (!found->ok()) return Failure{found->error()};
    // Only the opened material is the earlier exchange's: the checks and
    // the CAs stay this exchange's own.
    TlsSettings& opened = **found;
    settings.certificateType = opened.certificateType;
    settings.certificate = std::move(opened.certificate);
    settings.keyPem = std::move(opened.keyPem);
    settings.passphrase = std::move(opened.passphrase);
    return settings;
  }
  auto opened = unlockClientCertificate(std::move(settings));
  // What is kept is the material alone: the CAs and their store stay with
  // this exchange.
  Result<TlsSettings> kept = opened;
  if (kept.ok()) {
    kept->caPem.clear();
    kept->trust.reset();
  }
  cache.keep(key, std::move(kept));
  return opened;
}

}  // namespace qv
