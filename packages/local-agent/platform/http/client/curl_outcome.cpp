// What a finished curl transfer comes to.
#include "platform/http/client/curl_outcome.hpp"

#include "platform/http/client/client_rules.hpp"
#include "platform/http/gzip_decoder.hpp"

namespace qv {

CurlTransferFacts readTransferFacts(CURL* easy) {
  CurlTransferFacts f;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &f.httpVersion);
  char* ip = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  if (ip) f.primaryIp = ip;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &f.primaryPort);
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &f.connects);
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &f.tunnelStatus);
  curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &f.lookup);
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &f.connect);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &f.handshake);
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &f.ready);
  curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &f.firstByte);
  curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &f.total);
  return f;
}

std::string failureCause(std::string_view refusal, const char* errorText, const char* codeText) {
  if (!refusal.empty()) return std::string(refusal);
  return errorText[0] ? errorText : codeText;
}

void applyTransferEnd(ClientResponse& r, const ClientRequest& request, const CurlEnd& end) {
  if (end.result != CURLE_OK && !end.headersComplete) {
    r.error = end.cause;
    // Before the exchange's own limit only the connect limit can have run
    // out (curl may fire a millisecond early: the slack).
    if (end.result == CURLE_OPERATION_TIMEDOUT && end.at + std::chrono::milliseconds(50) >= request.deadline) {
      r.timedOut = true;
      r.error += kAwaitingHeadersNote;
    }
    r.status = 0;
    r.headers.clear();
    r.body.clear();
  } else if (end.result != CURLE_OK) {
    if (r.bodyError.empty()) r.bodyError = end.cause;
    r.timedOut = end.result == CURLE_OPERATION_TIMEDOUT;
  } else if (end.inflated && !end.gzipEnded && request.method != "HEAD" && r.bodyError.empty() &&
             !(r.status == 204 || r.status == 304)) {
    r.bodyError = kGzipCutShort;
  }
  if (end.inflated) dropEncodingFields(r.headers);
}

bool failedAtTheProxy(CURLcode result, const CurlTransferFacts& facts) {
  if (result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_PROXY || result == CURLE_COULDNT_CONNECT) return true;
  if (facts.tunnelStatus >= 300) return true;
  return result == CURLE_OPERATION_TIMEDOUT && facts.connect == 0;
}

HopDetails hopDetails(const CurlTransferFacts& f, std::optional<TlsSessionDetails> tls, bool verifyAsked) {
  HopDetails d;
  d.httpVersion = f.httpVersion == CURL_HTTP_VERSION_1_0   ? "1.0"
                  : f.httpVersion == CURL_HTTP_VERSION_1_1 ? "1.1"
                  : f.httpVersion == CURL_HTTP_VERSION_2_0 ? "2"
                  : f.httpVersion == CURL_HTTP_VERSION_3   ? "3"
                                                           : "";
  if (!f.primaryIp.empty()) {
    d.remoteAddress = peerText(f.primaryIp, static_cast<unsigned>(f.primaryPort));
  }
  d.reusedConnection = f.connects == 0 && !d.remoteAddress.empty();
  auto between = [](curl_off_t from, curl_off_t to) {
    return std::chrono::microseconds(to > from && from >= 0 ? to - from : 0);
  };
  if (!d.reusedConnection) {
    d.timings.dns = between(0, f.lookup);
    d.timings.connect = between(f.lookup, f.connect);
    d.timings.tls = f.handshake > 0 ? between(f.connect, f.handshake) : std::chrono::microseconds{};
  }
  if (f.firstByte > 0) {
    d.timings.firstByte = between(f.ready, f.firstByte);
    d.timings.download = between(f.firstByte, f.total);
  }
  d.timings.total = between(0, f.total);
  d.tls = std::move(tls);
  d.verified = d.tls.has_value() && verifyAsked;
  return d;
}

std::string headWaitText(std::chrono::milliseconds waited) {
  return timedOutText(waited, 0);
}

}  // namespace qv
