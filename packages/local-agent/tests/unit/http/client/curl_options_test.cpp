// The curl options a hop's request comes to, and those of every kept handle.
#include "platform/http/client/curl_options.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <set>
#include <string>

#include "platform/tls/tls_session.hpp"
#include "platform/tls/trust_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUnset = "(unset)";

// The last value of each option set, as text: "(default)" where the option
// was put back to curl's default, lines joined by '|'.
struct Recorded final : qv::CurlOptionSink {
  std::map<CURLoption, std::string> values;
  const void* postFields = nullptr;

  void number(CURLoption o, long v) override { values[o] = std::to_string(v); }
  void size(CURLoption o, curl_off_t v) override { values[o] = std::to_string(v); }
  void text(CURLoption o, const char* v) override { values[o] = v ? v : "(default)"; }
  void data(CURLoption o, const void* v) override {
    values[o] = v ? "(data)" : "(default)";
    if (o == CURLOPT_POSTFIELDS) postFields = v;
  }
  void blob(CURLoption o, const curl_blob* v) override {
    values[o] = v ? std::string(static_cast<const char*>(v->data), v->len) : "(default)";
    EXPECT_TRUE(!v || v->flags == CURL_BLOB_COPY) << "a blob must be copied: the text is gone after the call";
  }
  void lines(CURLoption o, const std::vector<std::string>& v) override {
    std::string joined;
    for (auto& line : v) joined += (joined.empty() ? "" : "|") + line;
    values[o] = v.empty() ? "(default)" : joined;
  }
  std::string operator[](CURLoption o) const {
    auto it = values.find(o);
    return it == values.end() ? kUnset : it->second;
  }
};

qv::ClientRequest get(std::string url) {
  qv::ClientRequest r;
  r.method = "GET";
  r.url = std::move(url);
  r.deadline = Clock::now() + std::chrono::seconds(30);
  return r;
}

Recorded hop(const qv::ClientRequest& r, Clock::time_point now = Clock::now()) {
  Recorded out;
  qv::setHopOptions(r, now, out);
  return out;
}

// The CA blob of a hop with no page CA: what stands for the agent's own
// store once made (by the first exchange of this process, or a test).
std::string agentsCaBlob() {
  auto store = qv::agentTrustStore();
  return store ? store->identity() : "(default)";
}

// The page's TLS settings, from the defaults with `change` made to them.
template <class Change>
std::shared_ptr<const qv::TlsSettings> tls(Change change) {
  qv::TlsSettings settings;
  change(settings);
  return std::make_shared<const qv::TlsSettings>(std::move(settings));
}

// A kept handle carries its last transfer's options into the next one, so
// an option set for some hops only would leak into the hops after them.
// Every option is set for the barest hop too, except what the plain GET at
// the start of the method's options clears.
TEST(CurlOptions, EveryHopSetsWhatAnyHopSets) {
  std::set<CURLoption> bare;
  for (auto& [option, value] : hop(get("http://127.0.0.1/")).values) bare.insert(option);
  auto loaded = get("https://localhost/x");
  loaded.method = "PUT";
  loaded.body = std::make_shared<const std::string>("abc");
  loaded.proxy = "http://127.0.0.1:3128";
  loaded.askGzip = true;
  loaded.headers = {{"X-A", "1"}};
  loaded.connectAddress = "127.0.0.2";
  loaded.connectOnly = true;
  loaded.tls = tls([](qv::TlsSettings& s) {
    s.verify = false;
    s.caPem = "CA\n";
    s.certificateType = qv::ClientCertificateType::pem;
    s.certificate = "CERT";
    s.keyPem = "KEY";
    s.passphrase = "pw";
  });
  auto head = get("http://127.0.0.1/");
  head.method = "HEAD";
  for (auto& request : {loaded, head}) {
    for (auto& [option, value] : hop(request).values) {
      if (option == CURLOPT_POST || option == CURLOPT_NOBODY) continue;
      EXPECT_TRUE(bare.contains(option)) << "option " << option << " is set for " << request.method << " only";
    }
  }
}

TEST(CurlOptions, PlainGetAsksForNothingOfCurlsOwn) {
  auto r = get("http://127.0.0.1:8080/a?b=1");
  auto out = hop(r);
  EXPECT_EQ(out[CURLOPT_URL], "http://127.0.0.1:8080/a?b=1");
  EXPECT_EQ(out[CURLOPT_PROXY], "");  // not the environment's
  EXPECT_EQ(out[CURLOPT_HTTPGET], "1");
  EXPECT_EQ(out[CURLOPT_POSTFIELDS], "(default)");
  EXPECT_EQ(out[CURLOPT_POSTFIELDSIZE_LARGE], "-1");
  EXPECT_EQ(out[CURLOPT_CUSTOMREQUEST], "(default)");
  EXPECT_EQ(out[CURLOPT_NOBODY], kUnset);
  EXPECT_EQ(out[CURLOPT_POST], kUnset);
  EXPECT_EQ(out[CURLOPT_HTTPHEADER], "Accept:|Expect:");
  EXPECT_EQ(out[CURLOPT_SSL_VERIFYPEER], "1");
  EXPECT_EQ(out[CURLOPT_SSL_VERIFYHOST], "2");
  EXPECT_EQ(out[CURLOPT_CAINFO_BLOB], agentsCaBlob());
  EXPECT_EQ(out[CURLOPT_SSLCERT_BLOB], "(default)");
  EXPECT_EQ(out[CURLOPT_KEYPASSWD], "(default)");

  EXPECT_EQ(out[CURLOPT_CONNECT_TO], "(default)");

  r.proxy = "socks5h://127.0.0.1:1080";
  EXPECT_EQ(hop(r)[CURLOPT_PROXY], "socks5h://127.0.0.1:1080");
}

// Guards the page's address for a host: the connection alone goes there,
// from the hop's host and port to the same port, an IPv6 one in brackets.
TEST(CurlOptions, ThePagesAddressTakesTheConnectionOnly) {
  auto r = get("https://made.up:8443/");
  r.connectAddress = "127.0.0.2";
  auto out = hop(r);
  EXPECT_EQ(out[CURLOPT_CONNECT_TO], "::127.0.0.2:");
  EXPECT_EQ(out[CURLOPT_URL], "https://made.up:8443/");
  r.connectAddress = "::1";
  EXPECT_EQ(hop(r)[CURLOPT_CONNECT_TO], "::[::1]:");
}

// Guards a connection for another protocol: made and left open, HTTP/1.1
// offered whatever the scheme (ALPN picking h2 would break the upgrade),
// and an http proxy asked for a tunnel even for plain http; a hop after it
// on the same handle is an exchange again.
TEST(CurlOptions, AConnectionOnlyIsATunnelOfHttp1) {
  auto r = get("https://localhost:8443/chat");
  r.connectOnly = true;
  r.proxy = "http://127.0.0.1:3128";
  auto out = hop(r);
  EXPECT_EQ(out[CURLOPT_CONNECT_ONLY], "1");
  EXPECT_EQ(out[CURLOPT_HTTPPROXYTUNNEL], "1");
  EXPECT_EQ(out[CURLOPT_HTTP_VERSION], std::to_string(CURL_HTTP_VERSION_1_1));
  r.url = "http://127.0.0.1:8080/chat";
  r.httpVersion = qv::HttpVersionChoice::http2;
  EXPECT_EQ(hop(r)[CURLOPT_HTTP_VERSION], std::to_string(CURL_HTTP_VERSION_1_1));
  EXPECT_EQ(hop(r)[CURLOPT_HTTPPROXYTUNNEL], "1");
  auto next = hop(get("https://localhost:8443/"));
  EXPECT_EQ(next[CURLOPT_CONNECT_ONLY], "0");
  EXPECT_EQ(next[CURLOPT_HTTPPROXYTUNNEL], "0");
}

// Guards the version asked of curl: HTTP/2 only by ALPN over TLS unless the
// page asked for it on plain TCP, and never when it asked for HTTP/1.1.
TEST(CurlOptions, HttpVersionFollowsTheChoiceAndTheScheme) {
  using V = qv::HttpVersionChoice;
  struct Case {
    V choice;
    const char* url;
    long want;
  };
  const Case cases[] = {
      {V::automatic, "http://127.0.0.1/", CURL_HTTP_VERSION_1_1},
      {V::automatic, "https://localhost/", CURL_HTTP_VERSION_2TLS},
      {V::http1, "https://localhost/", CURL_HTTP_VERSION_1_1},
      {V::http1, "http://127.0.0.1/", CURL_HTTP_VERSION_1_1},
      {V::http2, "https://localhost/", CURL_HTTP_VERSION_2TLS},
      {V::http2, "http://127.0.0.1/", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE},
  };
  for (auto& c : cases) {
    auto r = get(c.url);
    r.httpVersion = c.choice;
    EXPECT_EQ(hop(r)[CURLOPT_HTTP_VERSION], std::to_string(c.want)) << c.url << " " << static_cast<int>(c.choice);
  }
}

// Guards the method and body: HEAD never sends one, POST, PUT and PATCH
// always do (empty when none was given), another method only when given one,
// and curl names no form type nor a method of its own.
TEST(CurlOptions, MethodAndBody) {
  struct Case {
    const char* method;
    const char* body;  // null: none
    std::string post, nobody, custom, size, fields;
  };
  const Case cases[] = {
      {"GET", nullptr, kUnset, kUnset, "(default)", "-1", "Accept:|Expect:"},
      {"HEAD", nullptr, kUnset, "1", "(default)", "-1", "Accept:|Expect:"},
      {"HEAD", "abc", kUnset, "1", "(default)", "-1", "Accept:|Expect:"},
      {"POST", nullptr, "1", kUnset, "(default)", "0", "Accept:|Expect:|Content-Type:"},
      {"POST", "abc", "1", kUnset, "(default)", "3", "Accept:|Expect:|Content-Type:"},
      {"PUT", "abcd", "1", kUnset, "PUT", "4", "Accept:|Expect:|Content-Type:"},
      {"PATCH", nullptr, "1", kUnset, "PATCH", "0", "Accept:|Expect:|Content-Type:"},
      {"DELETE", nullptr, kUnset, kUnset, "DELETE", "-1", "Accept:|Expect:"},
      {"DELETE", "x", "1", kUnset, "DELETE", "1", "Accept:|Expect:|Content-Type:"},
      {"GET", "x", "1", kUnset, "GET", "1", "Accept:|Expect:|Content-Type:"},
  };
  for (auto& c : cases) {
    auto r = get("http://127.0.0.1/");
    r.method = c.method;
    if (c.body) r.body = std::make_shared<const std::string>(c.body);
    auto out = hop(r);
    std::string name = std::string(c.method) + (c.body ? " with a body" : "");
    EXPECT_EQ(out[CURLOPT_POST], c.post) << name;
    EXPECT_EQ(out[CURLOPT_NOBODY], c.nobody) << name;
    EXPECT_EQ(out[CURLOPT_CUSTOMREQUEST], c.custom) << name;
    EXPECT_EQ(out[CURLOPT_POSTFIELDSIZE_LARGE], c.size) << name;
    EXPECT_EQ(out[CURLOPT_HTTPHEADER], c.fields) << name;
    if (c.post == "1") {
      ASSERT_NE(out.postFields, nullptr) << name;  // a null body would make curl read one from its input
      if (c.body) {
        EXPECT_EQ(out.postFields, r.body->data()) << name << ": the shared body, never a copy";
      }
    } else {
      EXPECT_EQ(out.postFields, nullptr) << name;
    }
  }
}

TEST(CurlOptions, FieldsGoAsGivenAndInOrder) {
  auto r = get("http://127.0.0.1/");
  r.method = "POST";
  r.headers = {{"X-B", "2"}, {"Empty", ""}, {"User-Agent", ""}, {"content-type", "text/plain"}, {"X-A", "1"}};
  r.askGzip = true;
  EXPECT_EQ(hop(r)[CURLOPT_HTTPHEADER],
            "X-B: 2|Empty;|content-type: text/plain|X-A: 1|Accept:|Expect:|Accept-Encoding: gzip");
  r.headers = {{"User-Agent", "agent/1"}};
  EXPECT_EQ(qv::curlFieldLines(r), (std::vector<std::string>{"User-Agent: agent/1", "Accept:", "Expect:",
                                                             "Accept-Encoding: gzip", "Content-Type:"}));
}

TEST(CurlOptions, TlsSettingsReachTargetAndProxyAlike) {
  auto r = get("https://localhost/");
  r.tls = tls([](qv::TlsSettings& s) { s.verify = false; });
  auto off = hop(r);
  for (CURLoption o :
       {CURLOPT_SSL_VERIFYPEER, CURLOPT_SSL_VERIFYHOST, CURLOPT_PROXY_SSL_VERIFYPEER, CURLOPT_PROXY_SSL_VERIFYHOST}) {
    EXPECT_EQ(off[o], "0") << o;
  }

  r.tls = tls([](qv::TlsSettings& s) { s.caPem = "-----PAGE CA-----\n"; });
  auto ca = hop(r);
  EXPECT_EQ(ca[CURLOPT_SSL_VERIFYPEER], "1");
  EXPECT_EQ(ca[CURLOPT_PROXY_SSL_VERIFYHOST], "2");
  // The page's CAs beside the agent's own trust, not instead of it.
  EXPECT_EQ(ca[CURLOPT_CAINFO_BLOB], qv::baseTrustPem() + "-----PAGE CA-----\n");
  EXPECT_EQ(ca[CURLOPT_PROXY_CAINFO_BLOB], qv::baseTrustPem() + "-----PAGE CA-----\n");
  EXPECT_EQ(ca[CURLOPT_SSLCERT_BLOB], "(default)");

  r.tls = tls([](qv::TlsSettings& s) {
    s.certificateType = qv::ClientCertificateType::pem;
    s.certificate = "CHAIN";
    s.keyPem = "KEY";
    s.passphrase = "secret";
  });
  auto pem = hop(r);
  EXPECT_EQ(pem[CURLOPT_CAINFO_BLOB], agentsCaBlob());
  EXPECT_EQ(pem[CURLOPT_SSLCERT_BLOB], "CHAIN");
  EXPECT_EQ(pem[CURLOPT_SSLCERTTYPE], "PEM");
  EXPECT_EQ(pem[CURLOPT_SSLKEY_BLOB], "KEY");
  EXPECT_EQ(pem[CURLOPT_SSLKEYTYPE], "PEM");
  EXPECT_EQ(pem[CURLOPT_KEYPASSWD], "secret");

  r.tls = tls([](qv::TlsSettings& s) {
    s.certificateType = qv::ClientCertificateType::pkcs12;
    s.certificate = "P12 BYTES";
  });
  auto p12 = hop(r);
  EXPECT_EQ(p12[CURLOPT_SSLCERT_BLOB], "P12 BYTES");
  EXPECT_EQ(p12[CURLOPT_SSLCERTTYPE], "P12");
  EXPECT_EQ(p12[CURLOPT_SSLKEY_BLOB], "(default)");
  EXPECT_EQ(p12[CURLOPT_SSLKEYTYPE], "(default)");
  EXPECT_EQ(p12[CURLOPT_KEYPASSWD], "(default)");  // no passphrase given
}

// Guards the agent's own trust once made into a store: a hop with no page CA
// hands libcurl a blob of one certificate, not the bundle, and the store to
// put in place of what libcurl made of it, whether or not it checks; a page
// that gives the agent's own bundle as its CAs gets a store of its own.
TEST(CurlOptions, TheAgentsStoreStandsInForItsBundle) {
  qv::makeAgentTrustStore();
  auto store = qv::agentTrustStore();
  if (!store) GTEST_SKIP() << "no store is made here (Schannel, or no bundle)";
  const std::string& identity = store->identity();
  EXPECT_TRUE(identity.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_LT(identity.size(), 8000u);
  auto r = get("https://localhost/");
  for (bool verify : {true, false}) {
    r.tls = verify ? nullptr : tls([](qv::TlsSettings& s) { s.verify = false; });
    auto out = hop(r);
    EXPECT_EQ(out[CURLOPT_CAINFO_BLOB], identity) << verify;
    EXPECT_EQ(out[CURLOPT_PROXY_CAINFO_BLOB], identity) << verify;
    EXPECT_EQ(out[CURLOPT_SSL_CTX_DATA], "(data)") << verify;
  }
  auto own = qv::trustStoreFor(qv::baseTrustPem());
  ASSERT_TRUE(own);
  EXPECT_NE(own->identity(), identity);
}

// Guards the limits: what is left of the exchange's time, at least a
// millisecond, the connect limit within it, and none of curl's own for a
// stream, whose head a timer of the engine waits for.
TEST(CurlOptions, TimeLimitsCountFromNow) {
  struct Case {
    long leftMs, connectMs;
    bool stream;
    std::string timeout, connectTimeout;
  };
  const Case cases[] = {
      {5000, 30000, false, "5000", "5000"}, {5000, 1000, false, "5000", "1000"}, {-20, 1000, false, "1", "1"},
      {5000, 30000, true, "0", "5000"},     {5000, 1000, true, "0", "1000"},
  };
  boost::asio::io_context io;
  qv::BodyPipe pipe(io.get_executor());
  for (auto& c : cases) {
    auto now = Clock::now();
    auto r = get("https://localhost/");
    r.deadline = now + std::chrono::milliseconds(c.leftMs);
    r.connectLimit = std::chrono::milliseconds(c.connectMs);
    if (c.stream) r.stream = &pipe;
    auto out = hop(r, now);
    std::string name =
        std::to_string(c.leftMs) + " ms left, connect " + std::to_string(c.connectMs) + (c.stream ? ", a stream" : "");
    EXPECT_EQ(out[CURLOPT_TIMEOUT_MS], c.timeout) << name;
    EXPECT_EQ(out[CURLOPT_CONNECTTIMEOUT_MS], c.connectTimeout) << name;
  }
}

TEST(CurlOptions, KeptHandlesTrustWhatTheEnvironmentNames) {
  Recorded system;
  qv::setHandleOptions({}, system);
  EXPECT_EQ(system[CURLOPT_FOLLOWLOCATION], "0");  // the agent follows redirects itself
  EXPECT_EQ(system[CURLOPT_HTTP_CONTENT_DECODING], "0");
  EXPECT_EQ(system[CURLOPT_SUPPRESS_CONNECT_HEADERS], "1");
  EXPECT_EQ(system[CURLOPT_NOSIGNAL], "1");
  EXPECT_EQ(system[CURLOPT_CAINFO], kUnset);
  EXPECT_EQ(system[CURLOPT_CAPATH], kUnset);

  Recorded named;
  qv::setHandleOptions({"/etc/ca.pem", "/etc/certs"}, named);
  EXPECT_EQ(named[CURLOPT_CAINFO], "/etc/ca.pem");
  EXPECT_EQ(named[CURLOPT_PROXY_CAINFO], "/etc/ca.pem");
  EXPECT_EQ(named[CURLOPT_CAPATH], "/etc/certs");
  EXPECT_EQ(named[CURLOPT_PROXY_CAPATH], "/etc/certs");
}

}  // namespace
