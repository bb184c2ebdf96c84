// A TLS session of OpenSSL as libcurl made it, and the trust it starts from.
#include <fstream>
#include <sstream>

#include "platform/base/ascii.hpp"
#include "platform/base/environment.hpp"
#include "platform/tls/openssl_library.hpp"
#include "platform/tls/tls_session.hpp"

namespace qv {

std::optional<TlsSessionDetails> describeTlsSession(void* session) {
  const OpenSsl& ssl = openSsl();
  if (!session || !ssl.problem.empty()) return std::nullopt;
  auto* connection = static_cast<SSL*>(session);
  TlsSessionDetails details;
  if (const char* version = ssl.SSL_get_version(connection)) details.protocol = version;
  if (const SSL_CIPHER* cipher = ssl.SSL_get_current_cipher(connection))
    if (const char* name = ssl.SSL_CIPHER_standard_name(cipher)) details.cipher = name;
  // The client's view of the chain holds the server's own certificate first.
  auto* chain = reinterpret_cast<OPENSSL_STACK*>(ssl.SSL_get_peer_cert_chain(connection));
  int count = chain ? ssl.OPENSSL_sk_num(chain) : 0;
  for (int i = 0; i < count; ++i) {
    auto* certificate = static_cast<X509*>(ssl.OPENSSL_sk_value(chain, i));
    int size = ssl.i2d_X509(certificate, nullptr);
    if (size <= 0) continue;
    std::string der(static_cast<std::size_t>(size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (ssl.i2d_X509(certificate, &out) != size) continue;
    auto summary = summarizeCertificate(der);
    if (!summary) continue;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ssl.SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    for (unsigned char b : digest) appendHex(summary->sha256, b, 2);
    details.certificates.push_back(std::move(*summary));
  }
  ssl.ERR_clear_error();
  return details;
}

Result<void> recheckServerCertificate(void*, std::string_view) { return {}; }

const std::string& baseTrustPem() {
  static const std::string pem = [] {
    std::string file = environmentText("SSL_CERT_FILE");
    if (file.empty()) {
      const OpenSsl& ssl = openSsl();
      if (ssl.problem.empty()) file = ssl.X509_get_default_cert_file();
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string bundle = text.str();
    if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
    return bundle;
  }();
  return pem;
}

}  // namespace qv
