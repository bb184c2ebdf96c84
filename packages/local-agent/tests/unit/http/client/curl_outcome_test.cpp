// What a finished curl transfer comes to: the response's failure texts and
// the hop's details.
#include "platform/http/client/curl_outcome.hpp"

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A response whose head had come, with a body on the way.
qv::ClientResponse answered() {
  qv::ClientResponse r;
  r.status = 200;
  r.statusText = "200 OK";
  r.headers = {{"Content-Encoding", "gzip"}, {"Content-Length", "9"}, {"X-Kept", "1"}};
  r.body.append("partial");
  return r;
}

qv::ClientRequest requestUntil(Clock::time_point deadline, std::string method = "GET") {
  qv::ClientRequest q;
  q.method = std::move(method);
  q.deadline = deadline;
  return q;
}

TEST(CurlOutcome, CauseIsOurRefusalElseCurlsWordsForTheTransferElseForTheCode) {
  char none[1] = {};
  EXPECT_EQ(qv::failureCause("certificate was revoked", "SSL: error", "SSL connect error"), "certificate was revoked");
  EXPECT_EQ(qv::failureCause("", "Failed to connect to 127.0.0.1 port 9", "Couldn't connect to server"),
            "Failed to connect to 127.0.0.1 port 9");
  EXPECT_EQ(qv::failureCause("", none, "Couldn't connect to server"), "Couldn't connect to server");
}

// Guards what the page is told: a failure before the final head is no
// response at all (its time limit noted only when the exchange's own limit
// ran out, not the connect limit's), one after it cuts the body and keeps
// the head, and a body cut by our bound keeps saying so.
TEST(CurlOutcome, FailuresBeforeAndAfterTheHead) {
  const auto now = Clock::now();
  struct Case {
    const char* name;
    CURLcode result;
    bool headersComplete;
    Clock::time_point deadline;
    std::string bodyErrorBefore;
    std::string error, bodyError;
    bool timedOut;
    int status;
  };
  const std::string cause = "Operation timed out after 1000 milliseconds with 0 bytes received";
  const Case cases[] = {
      {"refused before the head", CURLE_COULDNT_CONNECT, false, now + milliseconds(5000), "", cause, "", false, 0},
      {"the exchange's limit before the head", CURLE_OPERATION_TIMEDOUT, false, now, "",
       cause + " (time limit exceeded while awaiting headers)", "", true, 0},
      {"within curl's slack of the limit", CURLE_OPERATION_TIMEDOUT, false, now + milliseconds(40), "",
       cause + " (time limit exceeded while awaiting headers)", "", true, 0},
      {"the connect limit, long before the exchange's", CURLE_OPERATION_TIMEDOUT, false, now + milliseconds(5000), "",
       cause, "", false, 0},
      {"the limit after the head", CURLE_OPERATION_TIMEDOUT, true, now, "", "", cause, true, 200},
      {"the connection lost after the head", CURLE_RECV_ERROR, true, now, "", "", cause, false, 200},
      {"our bound after the head", CURLE_WRITE_ERROR, true, now, "the body is larger than the bound", "",
       "the body is larger than the bound", false, 200},
  };
  for (auto& c : cases) {
    auto r = answered();
    r.bodyError = c.bodyErrorBefore;
    qv::applyTransferEnd(r, requestUntil(c.deadline), {c.result, cause, c.headersComplete, false, false, now});
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.bodyError, c.bodyError) << c.name;
    EXPECT_EQ(r.timedOut, c.timedOut) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.headers.size(), c.status ? 3u : 0u) << c.name;
    EXPECT_EQ(r.body.size(), c.status ? 7u : 0u) << c.name;
  }
}

// Guards a gzip body that stopped before its end, which is an error unless
// no body was to come; and the fields of the encoding go with the inflating.
TEST(CurlOutcome, AGzipBodyMustReachItsEnd) {
  const auto now = Clock::now();
  struct Case {
    const char* method;
    int status;
    bool gzipEnded;
    const char* bodyError;
  };
  const Case cases[] = {
      {"GET", 200, false, "gzip: unexpected EOF"},
      {"GET", 200, true, ""},
      {"HEAD", 200, false, ""},
      {"GET", 204, false, ""},
      {"GET", 304, false, ""},
  };
  for (auto& c : cases) {
    auto r = answered();
    r.status = c.status;
    qv::applyTransferEnd(r, requestUntil(now, c.method), {CURLE_OK, "No error", true, true, c.gzipEnded, now});
    EXPECT_EQ(r.bodyError, c.bodyError) << c.method << " " << c.status << (c.gzipEnded ? " ended" : "");
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"X-Kept", "1"}}));
    EXPECT_EQ(r.error, "");
  }
  auto plain = answered();
  qv::applyTransferEnd(plain, requestUntil(now), {CURLE_OK, "No error", true, false, false, now});
  EXPECT_EQ(plain.headers.size(), 3u) << "a body not inflated keeps its fields";
  EXPECT_EQ(plain.bodyError, "");
}

// Guards which failures blame the proxy: only those before the target could
// have answered.
TEST(CurlOutcome, WhichFailuresAreTheProxys) {
  struct Case {
    CURLcode result;
    long tunnelStatus;
    curl_off_t connect;
    bool proxys;
  };
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_PROXY, 0, 0, true},   {CURLE_PROXY, 0, 0, true},
      {CURLE_COULDNT_CONNECT, 0, 0, true},         {CURLE_RECV_ERROR, 407, 1200, true},           // the tunnel refused
      {CURLE_OPERATION_TIMEDOUT, 0, 0, true},      {CURLE_OPERATION_TIMEDOUT, 200, 1200, false},  // the target's wait
      {CURLE_SSL_CONNECT_ERROR, 200, 1200, false}, {CURLE_COULDNT_RESOLVE_HOST, 0, 1200, false},
  };
  for (auto& c : cases) {
    qv::CurlTransferFacts f;
    f.tunnelStatus = c.tunnelStatus;
    f.connect = c.connect;
    EXPECT_EQ(qv::failedAtTheProxy(c.result, f), c.proxys) << c.result << " " << c.tunnelStatus << " " << c.connect;
  }
}

TEST(CurlOutcome, DetailsShowEachPhaseOnItsOwn) {
  qv::CurlTransferFacts fresh;
  fresh.httpVersion = CURL_HTTP_VERSION_2_0;
  fresh.primaryIp = "::1";
  fresh.primaryPort = 8443;
  fresh.connects = 1;
  fresh.lookup = 100, fresh.connect = 350, fresh.handshake = 2350, fresh.ready = 2400, fresh.firstByte = 3400,
  fresh.total = 3900;
  auto d = qv::hopDetails(fresh, qv::TlsSessionDetails{}, true);
  EXPECT_EQ(d.httpVersion, "2");
  EXPECT_EQ(d.remoteAddress, "[::1]:8443");
  EXPECT_FALSE(d.reusedConnection);
  EXPECT_EQ(d.timings.dns, microseconds(100));
  EXPECT_EQ(d.timings.connect, microseconds(250));
  EXPECT_EQ(d.timings.tls, microseconds(2000));
  EXPECT_EQ(d.timings.firstByte, microseconds(1000));
  EXPECT_EQ(d.timings.download, microseconds(500));
  EXPECT_EQ(d.timings.total, microseconds(3900));
  EXPECT_TRUE(d.verified);
  EXPECT_FALSE(qv::hopDetails(fresh, qv::TlsSessionDetails{}, false).verified) << "checks the page turned off";
  EXPECT_FALSE(qv::hopDetails(fresh, std::nullopt, true).verified) << "no TLS session, nothing checked";

  // A kept connection: no lookup, connect or handshake of its own.
  qv::CurlTransferFacts kept = fresh;
  kept.httpVersion = CURL_HTTP_VERSION_1_1;
  kept.primaryIp = "127.0.0.1";
  kept.connects = 0;
  auto k = qv::hopDetails(kept, std::nullopt, true);
  EXPECT_EQ(k.httpVersion, "1.1");
  EXPECT_EQ(k.remoteAddress, "127.0.0.1:8443");
  EXPECT_TRUE(k.reusedConnection);
  EXPECT_EQ(k.timings.dns + k.timings.connect + k.timings.tls, microseconds(0));
  EXPECT_EQ(k.timings.firstByte, microseconds(1000));

  // Nothing answered: no version, no peer, no first byte; a time that runs
  // backwards counts as none.
  qv::CurlTransferFacts failed;
  failed.httpVersion = 0;
  failed.lookup = 300, failed.connect = 200, failed.total = 900;
  auto f = qv::hopDetails(failed, std::nullopt, true);
  EXPECT_EQ(f.httpVersion, "");
  EXPECT_EQ(f.remoteAddress, "");
  EXPECT_FALSE(f.reusedConnection);
  EXPECT_EQ(f.timings.dns, microseconds(300));
  EXPECT_EQ(f.timings.connect, microseconds(0));
  EXPECT_EQ(f.timings.tls, microseconds(0));
  EXPECT_EQ(f.timings.firstByte + f.timings.download, microseconds(0));
  EXPECT_EQ(f.timings.total, microseconds(900));
}

TEST(CurlOutcome, OwnLimitsSpeakAsCurlWould) {
  EXPECT_EQ(qv::headWaitText(milliseconds(1503)), "Operation timed out after 1503 milliseconds with 0 bytes received");
  EXPECT_EQ(qv::kHandshakeTimeoutText, "TLS handshake timeout");
}

}  // namespace
