// The curl engine on POSIX: OpenSSL checks the server itself.
#include "platform/http/client/curl_platform.hpp"

#include <unistd.h>

namespace qv {

const curl_sslbackend kCurlTlsBackend = CURLSSLBACKEND_OPENSSL;
const bool kFailedConnectsShowAsErrors = false;

void closeSocketNumber(curl_socket_t fd) { ::close(fd); }

const bool kRechecksTheSystemsTrust = false;

void setSystemHandleOptions(CURL*) {}

}  // namespace qv
