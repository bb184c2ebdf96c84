// The curl engine on POSIX: OpenSSL checks the server itself.
#include "platform/http/client/curl_platform.hpp"

#include <unistd.h>

#include "platform/tls/trust_store.hpp"

namespace qv {

const curl_sslbackend kCurlTlsBackend = CURLSSLBACKEND_OPENSSL;
const bool kFailedConnectsShowAsErrors = false;

void closeSocketNumber(curl_socket_t fd) { ::close(fd); }

namespace {

// A page's trust store, made on a worker, in place of the one libcurl made
// of the blob that stands for it (the transfer's SSL_CTX_DATA).
CURLcode installTrust(CURL*, void* context, void* store) {
  if (store) static_cast<const TrustStore*>(store)->install(context);
  return CURLE_OK;
}

}  // namespace

const bool kRechecksTheSystemsTrust = false;

void setSystemHandleOptions(CURL* easy) { curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &installTrust); }

}  // namespace qv
