// What a finished curl transfer comes to: its failure as the response tells
// it, and the hop's details, from what curl says of the transfer.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client/client.hpp"

namespace qv {

// What curl says of a transfer, read off its handle once it is done. Each
// time counts from the start of the transfer, in microseconds.
struct CurlTransferFacts {
  long httpVersion = 0;  // CURL_HTTP_VERSION_*
  std::string primaryIp;
  long primaryPort = 0;
  long connects = 0;      // connections this transfer made: none when it reused one
  long tunnelStatus = 0;  // the proxy's answer to CONNECT
  curl_off_t lookup = 0, connect = 0, handshake = 0, ready = 0, firstByte = 0, total = 0;
};
CurlTransferFacts readTransferFacts(CURL* easy);

// How the transfer ended.
struct CurlEnd {
  CURLcode result = CURLE_OK;
  std::string cause;             // see failureCause
  bool headersComplete = false;  // the final head had come
  bool inflated = false;         // the body was gzip, inflated on the way
  bool gzipEnded = false;        // and its gzip stream came to its end
  std::chrono::steady_clock::time_point at;
};

// Our own refusal over curl's words for this transfer, over its words for
// the code.
std::string failureCause(std::string_view refusal, const char* errorText, const char* codeText);

// Leaves the response as the end of its transfer makes it: no response at
// all when it failed before the final head, else a body cut short, saying
// why.
void applyTransferEnd(ClientResponse& response, const ClientRequest& request, const CurlEnd& end);

// Whether a failure before any response came from the proxy: it could not
// be found or reached, it refused the tunnel, or its SOCKS handshake failed.
bool failedAtTheProxy(CURLcode result, const CurlTransferFacts& facts);

// The hop as a page is shown it: curl's times are each from the start of
// the transfer, a page sees each phase on its own.
HopDetails hopDetails(const CurlTransferFacts& facts, std::optional<TlsSessionDetails> tls, bool verifyAsked);

// The texts of the engine's own limits, in the words curl's would use.
std::string headWaitText(std::chrono::milliseconds waited);
inline constexpr std::string_view kHandshakeTimeoutText = "TLS handshake timeout";

}  // namespace qv
