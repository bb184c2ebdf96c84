// The curl engine on Windows: Schannel, and Winsock's ways.
#include "platform/http/client/curl_platform.hpp"

#include <winsock2.h>

namespace qv {

const curl_sslbackend kCurlTlsBackend = CURLSSLBACKEND_SCHANNEL;
const bool kFailedConnectsShowAsErrors = true;

void closeSocketNumber(curl_socket_t fd) { ::closesocket(fd); }

// Schannel's own check, on the path without a CA file, is checked again
// before anything is sent: under Wine it passes any certificate.
const bool kRechecksTheSystemsTrust = true;

void setSystemHandleOptions(CURL* easy) {
  // As browsers do: a revocation server out of reach does not fail the
  // handshake; a certificate it lists as revoked still does.
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
}

}  // namespace qv
