// A client certificate and its key, read by the OpenSSL that libcurl will
// hand them to: the key must open with the passphrase and match the
// certificate, a PKCS#12 file must open and hold both. libcurl is handed
// them opened, in PEM, so that it derives no key again.
#include <algorithm>
#include <memory>

#include "platform/tls/derivation_iterations.hpp"
#include "platform/tls/openssl_library.hpp"
#include "platform/tls/pem.hpp"
#include "platform/tls/tls_material.hpp"

namespace qv {

namespace {

// Hands OpenSSL the passphrase, or refuses when there is none, so that
// OpenSSL never asks on the console.
int givePassphrase(char* buffer, int size, int, void* user) {
  auto* passphrase = static_cast<const std::string*>(user);
  if (passphrase->empty() || static_cast<int>(passphrase->size()) > size) return -1;
  passphrase->copy(buffer, passphrase->size());
  return static_cast<int>(passphrase->size());
}

bool isEncryptedKey(std::string_view pem) {
  auto blocks = pemBlocks(pem);
  if (!blocks) return false;
  for (auto& block : *blocks)
    if (block.label == "ENCRYPTED PRIVATE KEY" || (block.label.ends_with("PRIVATE KEY") && block.hasHeaders))
      return true;
  return false;
}

// The most iterations an encrypted PKCS#8 key of the text asks for.
std::uint64_t mostKeyIterations(std::string_view pem) {
  std::uint64_t most = 0;
  if (auto blocks = pemBlocks(pem))
    for (auto& block : *blocks)
      if (block.label == "ENCRYPTED PRIVATE KEY")
        if (auto n = mostPkcs8Iterations(block.bytes)) most = std::max(most, *n);
  return most;
}

using Bio = std::unique_ptr<BIO, int (*)(BIO*)>;

// What was written to a memory BIO.
std::string written(const OpenSsl& ssl, BIO* bio) {
  char* data = nullptr;
  long size = ssl.BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// A key in PEM with no password.
Result<std::string> openKeyPem(const OpenSsl& ssl, EVP_PKEY* key, std::string_view member) {
  Bio out(ssl.BIO_new(ssl.BIO_s_mem()), ssl.BIO_free);
  if (!out || ssl.PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Failure{std::string("\"").append(member).append("\" cannot be read: ").append(openSslError(ssl))};
  return written(ssl, out.get());
}

bool hasPrivateKey(std::string_view pem) {
  auto blocks = pemBlocks(pem);
  if (!blocks) return false;
  for (auto& block : *blocks)
    if (block.label.ends_with("PRIVATE KEY")) return true;
  return false;
}

Result<TlsSettings> openPem(const OpenSsl& ssl, TlsSettings s) {
  auto chain = checkedCertificatesPem(s.certificate, "tls.cert");
  if (!chain) return Failure{chain.error()};
  if (!hasPrivateKey(s.keyPem)) return Failure{"\"tls.key\" holds no PEM private key (-----BEGIN PRIVATE KEY-----)"};
  bool encrypted = isEncryptedKey(s.keyPem);
  if (encrypted && s.passphrase.empty()) return Failure{"\"tls.key\" is encrypted and \"tls.passphrase\" is missing"};
  if (auto iterations = mostKeyIterations(s.keyPem); iterations > kMostDerivationIterations)
    return Failure{tooManyIterations("tls.key", iterations)};

  auto bio = [&](const std::string& text) {
    return std::unique_ptr<BIO, decltype(ssl.BIO_free)>(ssl.BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                        ssl.BIO_free);
  };
  auto certBio = bio(s.certificate);
  std::unique_ptr<X509, decltype(ssl.X509_free)> cert(ssl.PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr),
                                                      ssl.X509_free);
  if (!cert) return Failure{"\"tls.cert\" cannot be read: " + openSslError(ssl)};
  auto keyBio = bio(s.keyPem);
  std::string passphrase = s.passphrase;
  std::unique_ptr<EVP_PKEY, decltype(ssl.EVP_PKEY_free)> key(
      ssl.PEM_read_bio_PrivateKey(keyBio.get(), nullptr, givePassphrase, &passphrase), ssl.EVP_PKEY_free);
  if (!key) {
    std::string why = openSslError(ssl);
    if (encrypted) return Failure{"\"tls.passphrase\" does not decrypt \"tls.key\""};
    return Failure{"\"tls.key\" cannot be read: " + why};
  }
  if (ssl.X509_check_private_key(cert.get(), key.get()) != 1) {
    ssl.ERR_clear_error();
    return Failure{"\"tls.key\" does not match \"tls.cert\""};
  }
  if (encrypted) {
    auto opened = openKeyPem(ssl, key.get(), "tls.key");
    if (!opened) return Failure{opened.error()};
    s.keyPem = std::move(*opened);
    s.passphrase.clear();
  }
  return s;
}

// The file opened by one call, which checks its MAC on the way, and its
// certificate, chain and key written out as PEM.
Result<TlsSettings> openPkcs12(const OpenSsl& ssl, TlsSettings s) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.certificate.data());
  std::unique_ptr<PKCS12, decltype(ssl.PKCS12_free)> p12(
      ssl.d2i_PKCS12(nullptr, &bytes, static_cast<long>(s.certificate.size())), ssl.PKCS12_free);
  if (!p12) {
    ssl.ERR_clear_error();
    return Failure{"\"tls.pfx\" is not a PKCS#12 file"};
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  // A file made without a password opens with an empty one or with none,
  // both of which the call tries.
  if (ssl.PKCS12_parse(p12.get(), s.passphrase.c_str(), &key, &cert, &chain) != 1) {
    unsigned long code = ssl.ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_PKCS12 && ERR_GET_REASON(code) == PKCS12_R_MAC_VERIFY_FAILURE) {
      ssl.ERR_clear_error();
      return Failure{s.passphrase.empty() ? "\"tls.pfx\" is protected and \"tls.passphrase\" is missing"
                                          : "\"tls.passphrase\" does not open \"tls.pfx\""};
    }
    return Failure{"\"tls.pfx\" cannot be read: " + openSslError(ssl)};
  }
  std::unique_ptr<EVP_PKEY, decltype(ssl.EVP_PKEY_free)> ownedKey(key, ssl.EVP_PKEY_free);
  std::unique_ptr<X509, decltype(ssl.X509_free)> ownedCert(cert, ssl.X509_free);
  auto freeChain = [&ssl](STACK_OF(X509) * c) {
    if (c)
      ssl.OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(c), reinterpret_cast<void (*)(void*)>(ssl.X509_free));
  };
  std::unique_ptr<STACK_OF(X509), decltype(freeChain)> ownedChain(chain, freeChain);
  if (!key || !cert) return Failure{"\"tls.pfx\" holds no certificate with its private key"};
  Bio out(ssl.BIO_new(ssl.BIO_s_mem()), ssl.BIO_free);
  bool wrote = out && ssl.PEM_write_bio_X509(out.get(), cert) == 1;
  const auto* others = reinterpret_cast<const OPENSSL_STACK*>(chain);
  for (int i = 0; wrote && chain && i < ssl.OPENSSL_sk_num(others); ++i)
    wrote = ssl.PEM_write_bio_X509(out.get(), static_cast<X509*>(ssl.OPENSSL_sk_value(others, i))) == 1;
  if (!wrote) return Failure{"\"tls.pfx\" cannot be read: " + openSslError(ssl)};
  auto keyPem = openKeyPem(ssl, key, "tls.pfx");
  if (!keyPem) return Failure{keyPem.error()};
  s.certificateType = ClientCertificateType::pem;
  s.certificate = written(ssl, out.get());
  s.keyPem = std::move(*keyPem);
  s.passphrase.clear();
  return s;
}

}  // namespace

Result<TlsSettings> unlockClientCertificate(TlsSettings settings) {
  if (settings.certificateType == ClientCertificateType::none) return settings;
  const OpenSsl& ssl = openSsl();
  if (!ssl.problem.empty()) return Failure{"client certificates cannot be read: " + ssl.problem};
  return settings.certificateType == ClientCertificateType::pem ? openPem(ssl, std::move(settings))
                                                                : openPkcs12(ssl, std::move(settings));
}

}  // namespace qv
