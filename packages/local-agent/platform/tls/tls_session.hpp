// What a page may be shown of a TLS connection: the protocol, the cipher
// suite and the certificates the server sent, read from the session of the
// system's TLS library as libcurl hands it out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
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

// Checks the certificate a server sent against the system's trust and the
// host name, as the system itself checks them (on Windows its chain engine,
// which fetches a missing root on demand; revocation as browsers check it),
// for where the TLS library's own check cannot be counted on: Wine's
// Schannel checks nothing on the path libcurl takes without a CA file. Fails
// with the fault in words. (POSIX: OpenSSL checked; nothing to add.)
Result<void> recheckServerCertificate(void* session, std::string_view host);

// The certificates the agent trusts when a page adds its own: those of
// SSL_CERT_FILE when it is set, else the system's (OpenSSL's default
// bundle; on Windows the root store), as PEM text; read once.
const std::string& baseTrustPem();

}  // namespace qv
