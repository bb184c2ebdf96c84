// What a page may be shown of a TLS connection: the protocol, the cipher
// suite and the certificates the server sent, read from the session of the
// system's TLS library as libcurl hands it out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/tls/certificate_summary.hpp"

namespace qv {

struct TlsSessionDetails {
  std::string protocol;  // "TLSv1.3"
  std::string cipher;    // the IANA name: "TLS_AES_256_GCM_SHA384"
  std::vector<CertificateSummary> certificates;  // as the server sent them, its own first
};

// `session` is OpenSSL's SSL* on POSIX and Schannel's CtxtHandle* on
// Windows; nothing when it cannot be read.
std::optional<TlsSessionDetails> describeTlsSession(void* session);

// The certificates the agent trusts when a page adds its own: those of
// SSL_CERT_FILE when it is set, else the system's (OpenSSL's default
// bundle; on Windows the root store), as PEM text; read once.
const std::string& baseTrustPem();

}  // namespace qv
