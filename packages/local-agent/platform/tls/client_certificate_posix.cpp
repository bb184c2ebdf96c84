// A client certificate and its key, read by the OpenSSL that libcurl will
// hand them to: the key must open with the passphrase and match the
// certificate, a PKCS#12 file must open and hold both.
#include <memory>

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

bool hasPrivateKey(std::string_view pem) {
  auto blocks = pemBlocks(pem);
  if (!blocks) return false;
  for (auto& block : *blocks)
    if (block.label.ends_with("PRIVATE KEY")) return true;
  return false;
}

Result<void> checkPem(const OpenSsl& ssl, const TlsSettings& s) {
  auto chain = checkedCertificatesPem(s.certificate, "tls.cert");
  if (!chain) return Failure{chain.error()};
  if (!hasPrivateKey(s.keyPem)) return Failure{"\"tls.key\" holds no PEM private key (-----BEGIN PRIVATE KEY-----)"};
  bool encrypted = isEncryptedKey(s.keyPem);
  if (encrypted && s.passphrase.empty()) return Failure{"\"tls.key\" is encrypted and \"tls.passphrase\" is missing"};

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
  return {};
}

Result<void> checkPkcs12(const OpenSsl& ssl, const TlsSettings& s) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.certificate.data());
  std::unique_ptr<PKCS12, decltype(ssl.PKCS12_free)> p12(
      ssl.d2i_PKCS12(nullptr, &bytes, static_cast<long>(s.certificate.size())), ssl.PKCS12_free);
  if (!p12) {
    ssl.ERR_clear_error();
    return Failure{"\"tls.pfx\" is not a PKCS#12 file"};
  }
  // A file made without a password opens with an empty one or with none.
  const char* passphrase = s.passphrase.c_str();
  if (ssl.PKCS12_verify_mac(p12.get(), passphrase, -1) != 1) {
    if (!s.passphrase.empty() || ssl.PKCS12_verify_mac(p12.get(), nullptr, 0) != 1) {
      ssl.ERR_clear_error();
      return Failure{s.passphrase.empty() ? "\"tls.pfx\" is protected and \"tls.passphrase\" is missing"
                                          : "\"tls.passphrase\" does not open \"tls.pfx\""};
    }
    passphrase = nullptr;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  if (ssl.PKCS12_parse(p12.get(), passphrase, &key, &cert, &chain) != 1)
    return Failure{"\"tls.pfx\" cannot be read: " + openSslError(ssl)};
  bool whole = key && cert;
  if (key) ssl.EVP_PKEY_free(key);
  if (cert) ssl.X509_free(cert);
  if (chain)
    ssl.OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(chain),
                            reinterpret_cast<void (*)(void*)>(ssl.X509_free));
  if (!whole) return Failure{"\"tls.pfx\" holds no certificate with its private key"};
  return {};
}

}  // namespace

Result<void> checkClientCertificate(const TlsSettings& settings) {
  if (settings.certificateType == ClientCertificateType::none) return {};
  const OpenSsl& ssl = openSsl();
  if (!ssl.problem.empty()) return Failure{"client certificates cannot be read: " + ssl.problem};
  return settings.certificateType == ClientCertificateType::pem ? checkPem(ssl, settings) : checkPkcs12(ssl, settings);
}

}  // namespace qv
