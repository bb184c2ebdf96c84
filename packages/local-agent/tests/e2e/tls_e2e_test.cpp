// The proxy over https: certificates checked against the trust the
// environment names and the page adds, client certificates, the HTTP
// version, and what the details tell of a TLS connection. nginx serves, with
// a throw-away CA, certificates and keys made here with openssl.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_process.hpp"
#include "raw_http.hpp"
#include "target_server.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// More lines than curl takes in one turn, and few enough for nginx's buffer.
constexpr int kManyFields = 2500;

int run(const std::string& command) { return std::system(command.c_str()); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A text as a JSON string literal.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out.push_back(c);
  }
  return out + "\"";
}

// The Windows build takes client certificates as PKCS#12 only.
bool pemClientCertificatesRefused() { return qvtest::expectedText("QV_EXPECT_OS", "linux") == "windows"; }

const std::string kPemRefused =
    "Invalid JSON payload: \"tls.cert\" and \"tls.key\" in PEM are not taken on Windows: give the certificate with "
    "its key as a PKCS#12 file in \"tls.pfx\"";

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::string d = dir_.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    // What signs a certificate has an RSA key: Wine's chain check takes an
    // ECDSA signature whose r or s is shorter than the curve's 32 bytes
    // (about one in 128) for a bad one, where Windows and OpenSSL take it.
    const std::string rsa = " -newkey rsa:2048 -nodes";
    auto signedByCa = [&](const std::string& name, const std::string& subject, const std::string& names) {
      return " && openssl req" + ec + " -subj " + subject + " -keyout " + name + ".key -out " + name + ".csr" +
             " && printf 'subjectAltName=" + names + "' > " + name + ".ext" + " && openssl x509 -req -in " + name +
             ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".pem";
    };
    // A CA; servers it signs for localhost and for another name; one it does
    // not sign; a client certificate it signs, with its key in the clear,
    // encrypted, and in a PKCS#12 file.
    std::string openssl = "cd " + d + " && openssl req -x509" + rsa + " -days 2 -subj /CN=qv-test-ca -keyout ca.key -out ca.pem" +
                          signedByCa("server", "/CN=localhost", "DNS:localhost,IP:127.0.0.1") +
                          signedByCa("elsewhere", "/CN=elsewhere.test", "DNS:elsewhere.test") +
                          " && openssl req -x509" + rsa +
                          " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                          " -keyout stranger.key -out stranger.pem" +
                          " && openssl req -newkey rsa:2048 -nodes -subj /CN=qv-client -keyout client.key -out client.csr"
                          " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem"
                          " && openssl pkey -in client.key -aes256 -passout pass:s3cret -out client-encrypted.key"
                          " && openssl pkcs12 -export -in client.pem -inkey client.key -passout pass:s3cret -out client.p12"
                          " && openssl x509 -in server.pem -outform DER -out server.der";
    ASSERT_EQ(run(openssl + " >/dev/null 2>&1"), 0) << "openssl could not make the certificates";
    plain_ = std::make_unique<qvtest::TargetServer>([](const qvtest::Arrived& a) {
      qvtest::Scripted s;
      if (a.head.starts_with("GET /events ")) {
        // Events that nginx passes on as they come.
        s.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 31\r\n\r\n";
        s.parts = {"data: one\n\n", "data: two\n\n", "data: 3\n\n"};
        s.partGap = 200ms;
        return s;
      }
      if (a.head.starts_with("GET /many ")) {
        s.bytes = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < kManyFields; ++i) s.bytes += "X-F" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
        s.bytes += "Content-Length: 4\r\n\r\nmany";
        return s;
      }
      s.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain";
      return s;
    });
    trusted_ = qvtest::freePort();
    stranger_ = qvtest::freePort();
    elsewhere_ = qvtest::freePort();
    mutual_ = qvtest::freePort();
    h2c_ = qvtest::freePort();
    closing_ = qvtest::freePort();
    auto server = [&](int port, const std::string& name, const std::string& more) {
      return "  server { listen 127.0.0.1:" + std::to_string(port) + " ssl http2; ssl_certificate " + d + "/" + name +
             ".pem; ssl_certificate_key " + d + "/" + name + ".key;\n" + more + " }\n";
    };
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off; master_process off; pid " << d << "/nginx.pid; error_log " << d << "/error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http { access_log off;\n"
        << server(trusted_, "server",
                  "    location / { add_header X-Served tls; add_header X-Protocol $server_protocol; return 200 'secure'; }\n"
                  "    location /cookies { add_header Set-Cookie a=1; add_header Set-Cookie b=2; return 200 'secure'; }\n"
                  "    location /to-http { return 302 http://127.0.0.1:" + std::to_string(plain_->port()) + "/landed; }\n"
                  "    location /upload { client_max_body_size 100m; proxy_pass http://127.0.0.1:" +
                  std::to_string(plain_->port()) + "; }\n"
                  "    location /events { proxy_buffering off; proxy_pass http://127.0.0.1:" +
                  std::to_string(plain_->port()) + "; }\n")
        << server(closing_, "server", "    keepalive_timeout 0; location / { return 200 'secure'; }\n")
        << server(stranger_, "stranger", "    location / { return 200 'stranger'; }\n")
        << server(elsewhere_, "elsewhere", "    location / { return 200 'elsewhere'; }\n")
        << server(mutual_, "server", "    ssl_client_certificate " + d + "/ca.pem; ssl_verify_client optional;\n"
                  "    location / { return 200 'client $ssl_client_verify $ssl_client_s_dn'; }\n")
        << "  server { listen 127.0.0.1:" << h2c_ << " http2;\n"
        << "    location / { add_header X-Protocol $server_protocol; return 200 'h2c'; }\n"
        << "    location /many { proxy_pass http://127.0.0.1:" << plain_->port()
        << "; proxy_buffer_size 256k; proxy_buffers 4 256k; proxy_busy_buffers_size 256k; } }\n"
        << "}\n";
    nginx_ = ::fork();
    if (nginx_ == 0) {
      ::execlp("nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 300; ++i) {
      qvtest::Connection probe(h2c_);
      if (probe.connected()) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "nginx did not start";
  }
  void TearDown() override {
    if (nginx_ > 0) {
      ::kill(nginx_, SIGTERM);
      int st;
      ::waitpid(nginx_, &st, 0);
    }
    fs::remove_all(dir_);
  }
  // Every request of a test on one kept-alive connection, so that they run
  // on one of the agent's io threads and share its pool of target
  // connections: what the reuse rules are about.
  std::optional<qvtest::Reply> post(int agentPort, const std::string& url, const std::string& members = "",
                                    std::chrono::milliseconds timeout = 10s) {
    std::string json = "{\"url\":\"" + url + "\"" + members + "}";
    std::string request = qvtest::proxyPost(json);
    if (!page_ || pagePort_ != agentPort) {
      page_ = std::make_unique<qvtest::Connection>(agentPort);
      pagePort_ = agentPort;
    }
    if (!page_->send(request)) return std::nullopt;
    auto reply = page_->readReply(false, timeout);
    // A reply that closes its connection (a 400) leaves the next request a new one.
    if (!reply || (reply->header("Connection") && *reply->header("Connection") == "close")) page_.reset();
    return reply;
  }
  static std::string https(int port, const std::string& path = "/") {
    return "https://localhost:" + std::to_string(port) + path;
  }
  // A file of the fixture as a JSON string.
  std::string text(const std::string& name) { return quoted(readFile(dir_ / name)); }
  std::string pfx() { return "\"" + qvtest::base64(readFile(dir_ / "client.p12")) + "\""; }
  std::string caMember() { return ",\"tls\":{\"ca\":" + text("ca.pem") + "}"; }

  fs::path dir_;
  std::unique_ptr<qvtest::Connection> page_;
  int pagePort_ = 0;
  std::unique_ptr<qvtest::TargetServer> plain_;
  pid_t nginx_ = -1;
  // The server's certificate with its serial number changed: as many
  // distinct certificates as a test needs.
  std::string serverVariant(int n) const {
    std::string der = readFile(dir_ / "server.der");
    // A certificate's serial number comes after its two heads and its version.
    if (der.size() <= 40 || der.substr(8, 6) != std::string("\xa0\x03\x02\x01\x02\x02", 6)) return {};
    // Its last two bytes: the first ones may be a zero that keeps a random
    // serial positive, and a zero after it would be a padding OpenSSL refuses.
    const std::size_t length = static_cast<unsigned char>(der[14]);
    if (length < 4) return {};
    der[15 + length - 2] = static_cast<char>(n >> 8);
    der[15 + length - 1] = static_cast<char>(n);
    const std::string b64 = qvtest::base64(der);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t at = 0; at < b64.size(); at += 64) pem += b64.substr(at, 64) + "\n";
    return pem + "-----END CERTIFICATE-----\n";
  }
  // Health's longest wait while `exchanges` runs on a thread of its own.
  template <class Exchanges>
  static double longestHealthWaitBeside(int agentPort, Exchanges exchanges) {
    std::atomic<bool> done = false;
    std::thread pages([&] {
      exchanges();
      done = true;
    });
    double longest = 0;
    while (!done) {
      auto start = std::chrono::steady_clock::now();
      auto health = qvtest::exchange(agentPort, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
      longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      EXPECT_TRUE(health && health->status == 200);
      std::this_thread::sleep_for(5ms);
    }
    pages.join();
    return longest;
  }
  int trusted_ = 0, stranger_ = 0, elsewhere_ = 0, mutual_ = 0, h2c_ = 0;
  int closing_ = 0;  // closes each connection after its reply
};

bool has(const std::optional<qvtest::Reply>& r, const std::string& text) {
  return r && r->body.find(text) != std::string::npos;
}

TEST_F(Tls, VerifiesTheCertificateAndSpeaksHttp2) {
  auto agent = qvtest::startAgent({{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}});
  auto r = post(agent.port, https(trusted_, "/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find("\"body\":\"secure\""), std::string::npos) << r->body;
  // HTTP/2 carries no reason phrase: the registry's phrase stands in.
  EXPECT_NE(r->body.find("\"statusText\":\"200 OK\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"X-Served\":\"tls\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"X-Protocol\":\"HTTP/2.0\""), std::string::npos) << r->body;

  // Over HTTP/2 one pair per field, and the body's bytes as base64.
  auto fields = post(agent.port, https(trusted_, "/cookies"), ",\"headerList\":true,\"responseEncoding\":\"base64\"");
  ASSERT_TRUE(fields);
  EXPECT_NE(fields->body.find("{\"body\":\"c2VjdXJl\",\"bodyEncoding\":\"base64\","), std::string::npos) << fields->body;
  EXPECT_NE(fields->body.find("[\"Set-Cookie\",\"a=1\"],[\"Set-Cookie\",\"b=2\"]"), std::string::npos) << fields->body;
  EXPECT_NE(fields->body.find("\"headerList\":[[\"Server\","), std::string::npos) << fields->body;
  EXPECT_NE(fields->body.find("\"Set-Cookie\":\"a=1, b=2\""), std::string::npos) << fields->body;

  // From https to http no Referer tells the plain page where the visitor came from.
  auto down = post(agent.port, https(trusted_, "/to-http"));
  ASSERT_TRUE(down);
  EXPECT_NE(down->body.find("\"body\":\"plain\""), std::string::npos) << down->body;
  auto arrived = plain_->arrived();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].head.find("Referer"), std::string::npos) << arrived[0].head;

  auto refused = post(agent.port, https(stranger_));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502) << refused->body;
  EXPECT_EQ(refused->body.find("stranger"), std::string::npos);
}

// Guards what a page's "tls" changes and for how long: its CAs come beside
// SSL_CERT_FILE's (here the stranger's own certificate), "verify": false
// passes an unknown CA and a wrong name for that exchange alone, and a
// connection set up under a page's settings never carries a plain exchange.
TEST_F(Tls, PageTrustComesBesideTheAgentsAndStaysWithItsExchange) {
  auto agent = qvtest::startAgent({{"SSL_CERT_FILE", (dir_ / "stranger.pem").string()}});
  EXPECT_TRUE(has(post(agent.port, https(stranger_)), "\"body\":\"stranger\""));
  // The same settings share a connection: what the checks below rule out otherwise.
  EXPECT_TRUE(has(post(agent.port, https(stranger_), ",\"details\":true"), "\"reusedConnection\":true"));
  auto unknown = post(agent.port, https(trusted_));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 502) << unknown->body;

  EXPECT_TRUE(has(post(agent.port, https(trusted_), caMember()), "\"body\":\"secure\""));
  EXPECT_TRUE(has(post(agent.port, https(stranger_), caMember()), "\"body\":\"stranger\""));
  // The certificate that signs it need not come first among the page's.
  const std::string second = ",\"tls\":{\"ca\":" + quoted(readFile(dir_ / "elsewhere.pem") + readFile(dir_ / "ca.pem")) + "}";
  EXPECT_TRUE(has(post(agent.port, https(trusted_), second), "\"body\":\"secure\""));
  auto stillUnknown = post(agent.port, https(trusted_));
  ASSERT_TRUE(stillUnknown);
  EXPECT_EQ(stillUnknown->status, 502) << "a connection set up with the page's CA was reused: " << stillUnknown->body;

  // The page's CA signs it, but for another name.
  auto wrongName = post(agent.port, https(elsewhere_), caMember());
  ASSERT_TRUE(wrongName);
  EXPECT_EQ(wrongName->status, 502) << wrongName->body;
  EXPECT_TRUE(has(post(agent.port, https(elsewhere_), ",\"tls\":{\"verify\":false}"), "\"body\":\"elsewhere\""));
  EXPECT_TRUE(has(post(agent.port, https(trusted_), ",\"tls\":{\"verify\":false}"), "\"body\":\"secure\""));
  for (int port : {trusted_, elsewhere_}) {
    auto checkedAgain = post(agent.port, https(port));
    ASSERT_TRUE(checkedAgain);
    EXPECT_EQ(checkedAgain->status, 502) << "a connection set up without checks was reused: " << checkedAgain->body;
  }
}

// Guards the client certificate: offered from a PKCS#12 file, or from PEM
// with its key in the clear or encrypted (not on Windows, which says so),
// and never offered on a connection to an exchange that did not give it.
TEST_F(Tls, OffersTheClientCertificate) {
  auto agent = qvtest::startAgent({{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}});
  const std::string none = "\"body\":\"client NONE \"";
  const std::string offered = "\"body\":\"client SUCCESS CN=qv-client\"";
  EXPECT_TRUE(has(post(agent.port, https(mutual_)), none));
  const std::string pfxMember = ",\"tls\":{\"pfx\":" + pfx() + ",\"passphrase\":\"s3cret\"}";
  EXPECT_TRUE(has(post(agent.port, https(mutual_), pfxMember + ",\"details\":true"), "\"reusedConnection\":false"));
  auto fromPfx = post(agent.port, https(mutual_), pfxMember + ",\"details\":true");
  EXPECT_TRUE(has(fromPfx, "\"reusedConnection\":true")) << "the same certificate shares its connection";
  EXPECT_TRUE(has(fromPfx, offered)) << (fromPfx ? fromPfx->body : "");
  auto after = post(agent.port, https(mutual_));
  EXPECT_TRUE(has(after, none)) << "the certificate went with another exchange: " << (after ? after->body : "");

  const std::vector<std::string> pemForms = {
      ",\"tls\":{\"cert\":" + text("client.pem") + ",\"key\":" + text("client.key") + "}",
      ",\"tls\":{\"cert\":" + text("client.pem") + ",\"key\":" + text("client-encrypted.key") +
          ",\"passphrase\":\"s3cret\"}"};
  for (auto& members : pemForms) {
    auto fromPem = post(agent.port, https(mutual_), members);
    ASSERT_TRUE(fromPem);
    if (pemClientCertificatesRefused()) {
      EXPECT_EQ(fromPem->status, 400);
      EXPECT_EQ(fromPem->body, kPemRefused + "\n");
    } else {
      EXPECT_TRUE(has(fromPem, offered)) << fromPem->body;
    }
  }
}

// Guards what an opened certificate found again brings: its material only.
// The checks and the CAs are each exchange's own, so the same PKCS#12 file
// given first without checks, then with them, is checked the second time
// (the whole settings of the first exchange came back once, its "verify":
// false with them), and a CA given with it the third time is taken.
TEST_F(Tls, ACertificateOpenedBeforeKeepsEachExchangesChecks) {
  auto agent = qvtest::startAgent();
  const std::string offered = "\"body\":\"client SUCCESS CN=qv-client\"";
  const std::string material = "\"pfx\":" + pfx() + ",\"passphrase\":\"s3cret\"";
  EXPECT_TRUE(has(post(agent.port, https(mutual_), ",\"tls\":{" + material + ",\"verify\":false}"), offered));
  auto checked = post(agent.port, https(mutual_), ",\"tls\":{" + material + "}");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 502) << "the first exchange's checks came back with its certificate: " << checked->body;
  auto trusted = post(agent.port, https(mutual_), ",\"tls\":{" + material + ",\"ca\":" + text("ca.pem") + "}");
  EXPECT_TRUE(has(trusted, offered)) << (trusted ? trusted->body : "");
}

// Guards the refusals of a page's TLS material: each a 400 that names the
// member, and nothing sent to the target.
TEST_F(Tls, RefusesTlsMaterialThatCannotServe) {
  auto agent = qvtest::startAgent();
  struct Case {
    std::string tls, error;
    bool pem;  // refused on Windows for being PEM, before anything else is read
  };
  const std::vector<Case> cases = {
      {"{\"ca\":\"not a certificate\"}", "\"tls.ca\" holds no PEM certificate (-----BEGIN CERTIFICATE-----)", false},
      {"{\"ca\":" + text("client.key") + "}", "\"tls.ca\" holds no PEM certificate (-----BEGIN CERTIFICATE-----)",
       false},
      {"{\"cert\":" + text("client.pem") + "}", "\"tls.cert\" needs its \"tls.key\"", false},
      {"{\"cert\":" + text("client.key") + ",\"key\":" + text("client.key") + "}",
       "\"tls.cert\" holds no PEM certificate (-----BEGIN CERTIFICATE-----)", true},
      {"{\"cert\":" + text("client.pem") + ",\"key\":" + text("stranger.key") + "}",
       "\"tls.key\" does not match \"tls.cert\"", true},
      {"{\"cert\":" + text("client.pem") + ",\"key\":" + text("client-encrypted.key") + "}",
       "\"tls.key\" is encrypted and \"tls.passphrase\" is missing", true},
      {"{\"cert\":" + text("client.pem") + ",\"key\":" + text("client-encrypted.key") + ",\"passphrase\":\"wrong\"}",
       "\"tls.passphrase\" does not decrypt \"tls.key\"", true},
      {"{\"pfx\":" + pfx() + ",\"passphrase\":\"wrong\"}", "\"tls.passphrase\" does not open \"tls.pfx\"", false},
      {"{\"pfx\":\"bm90IHBrY3MxMg==\"}", "\"tls.pfx\" is not a PKCS#12 file", false},
      // A misspelt member would be dropped: it is named, in any letter case the page wrote it.
      {"{\"Verfy\":false}",
       "\"tls.Verfy\" is not a member of \"tls\": it takes \"verify\", \"ca\", \"cert\", \"key\", \"pfx\" and "
       "\"passphrase\"",
       false},
      {"{\"ca\":\"" + std::string(1000001, ' ') + "\"}", "\"tls.ca\" is larger than 1000000 bytes", false},
  };
  for (auto& c : cases) {
    auto r = post(agent.port, "http://127.0.0.1:" + std::to_string(plain_->port()) + "/", ",\"tls\":" + c.tls);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.tls;
    std::string error = c.pem && pemClientCertificatesRefused() ? kPemRefused : "Invalid JSON payload: " + c.error;
    EXPECT_EQ(r->body, error + "\n") << c.tls;
  }
  EXPECT_TRUE(plain_->arrived().empty());
}

// Guards a page CA as large as taken: with the agent's own trust beside it,
// it still reaches libcurl, and the server it signed is trusted (its copies
// are handed on once).
TEST_F(Tls, TrustsTheLargestPageCa) {
  auto agent = qvtest::startAgent();
  std::string ca = readFile(dir_ / "ca.pem");
  std::string large;
  while (large.size() + ca.size() <= 1000000) large += ca;
  large.resize(1000000, '\n');
  // The sanitized build reads thousands of certificates slowly.
  auto r = post(agent.port, https(trusted_), ",\"tls\":{\"ca\":" + (quoted)(large) + "}", 90s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(has(r, "\"body\":\"secure\"")) << r->body.substr(0, 300);
}

// Guards where a page's CAs are read: once, on a worker, into a store that
// each new connection takes as it is. A CA text of about a megabyte of
// distinct certificates (the server's own, its serial number changed),
// different for each exchange so that no connection is reused, leaves
// health's longest wait beside ten such exchanges near its longest beside
// ten with a CA of two certificates, the baseline: libcurl read the whole
// text on the io thread for each connection, a third of a second each.
TEST_F(Tls, APagesLargeCaIsReadOffTheIoThreads) {
  auto agent = qvtest::startAgent();
  ASSERT_FALSE(serverVariant(0).empty());
  const std::string ca = readFile(dir_ / "ca.pem");
  std::string many;
  for (int n = 0; many.size() + ca.size() + 2000 < 1000000; ++n) many += serverVariant(n);
  auto longestBeside = [&](const std::string& shared) {
    return longestHealthWaitBeside(agent.port, [&] {
      for (int i = 0; i < 10; ++i) {
        auto r = post(agent.port, https(trusted_), ",\"tls\":{\"ca\":" + quoted(serverVariant(60000 + i) + shared + ca) + "}", 90s);
        EXPECT_TRUE(has(r, "\"body\":\"secure\"")) << (r ? r->body.substr(0, 300) : "");
      }
    });
  };
  const double baseline = longestBeside("");
  const double large = longestBeside(many);
  EXPECT_LT(large, qvtest::quickBoundMs(baseline))
      << "health waited up to " << large << " ms beside the large CAs, " << baseline << " ms beside small ones";
}

// Guards where the agent's own trust is read: once, on a worker, into a
// store that each new connection with no page CA takes. With a bundle of
// two megabytes of distinct certificates (SSL_CERT_FILE), health's longest
// wait beside ten verified exchanges, each on a new connection, stays near
// its longest beside the same exchanges of an agent whose bundle is the CA
// alone, the baseline: libcurl read the bundle on the io thread for each
// connection, about 300 ms each.
TEST_F(Tls, TheAgentsTrustIsReadOffTheIoThreads) {
  if (qvtest::expectedText("QV_EXPECT_OS", "linux") == "windows")
    GTEST_SKIP() << "Schannel reads the bundle itself, and takes one of at most 1 MiB";
  ASSERT_FALSE(serverVariant(0).empty());
  const std::string ca = readFile(dir_ / "ca.pem");
  std::string many;
  for (int n = 0; many.size() + ca.size() < 2000000; ++n) many += serverVariant(n);
  std::ofstream(dir_ / "large-bundle.pem") << many << ca;
  auto longestBeside = [&](const fs::path& bundle) {
    auto agent = qvtest::startAgent({{"SSL_CERT_FILE", bundle.string()}});
    return longestHealthWaitBeside(agent.port, [&] {
      for (int i = 0; i < 10; ++i) {
        auto r = post(agent.port, https(closing_), "", 90s);
        EXPECT_TRUE(has(r, "\"body\":\"secure\"")) << (r ? r->body.substr(0, 300) : "");
      }
    });
  };
  const double baseline = longestBeside(dir_ / "ca.pem");
  const double large = longestBeside(dir_ / "large-bundle.pem");
  EXPECT_LT(large, qvtest::quickBoundMs(baseline))
      << "health waited up to " << large << " ms beside the large bundle, " << baseline << " ms beside the CA alone";
}

// Guards the cost of a client certificate: a file or key asking for more
// iterations than taken is a 400 before anything is derived; one within
// the bound is opened off the io threads (health answers meanwhile, far
// sooner than the opening takes) and once (the next exchange that gives it
// costs no derivation).
TEST_F(Tls, OpensACostlyCertificateOnceAndAside) {
  const std::string d = dir_.string();
  // Costly enough to watch, cheap enough for the sanitized build.
  ASSERT_EQ(run("cd " + d + " && openssl pkcs12 -export -iter 300000 -in client.pem -inkey client.key" +
                " -passout pass:s3cret -out costly.p12 && openssl pkcs12 -export -iter 1000001 -in client.pem" +
                " -inkey client.key -passout pass:s3cret -out past.p12 && openssl pkcs8 -topk8 -v2 aes-256-cbc" +
                " -iter 1000001 -in client.key -passout pass:s3cret -out past.key >/dev/null 2>&1"),
            0);
  auto agent = qvtest::startAgent({{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}});
  auto pfxOf = [&](const std::string& name) {
    return ",\"tls\":{\"pfx\":\"" + qvtest::base64(readFile(dir_ / name)) + "\",\"passphrase\":\"s3cret\"}";
  };
  auto past = post(agent.port, https(mutual_), pfxOf("past.p12"));
  ASSERT_TRUE(past);
  EXPECT_EQ(past->body, "Invalid JSON payload: \"tls.pfx\" asks for 1000001 iterations of key derivation, past the "
                        "1000000 taken\n");
  auto pastKey = post(agent.port, https(mutual_),
                      ",\"tls\":{\"cert\":" + text("client.pem") + ",\"key\":" + text("past.key") +
                          ",\"passphrase\":\"s3cret\"}");
  ASSERT_TRUE(pastKey);
  EXPECT_EQ(pastKey->body, pemClientCertificatesRefused()
                               ? kPemRefused + "\n"
                               : "Invalid JSON payload: \"tls.key\" asks for 1000001 iterations of key derivation, "
                                 "past the 1000000 taken\n");

  using Clock = std::chrono::steady_clock;
  const std::string offered = "\"body\":\"client SUCCESS CN=qv-client\"";
  std::atomic<bool> done = false;
  Clock::duration first{};
  std::thread exchange([&] {
    qvtest::Connection page(agent.port);
    auto start = Clock::now();
    page.send(qvtest::proxyPost("{\"url\":\"" + https(mutual_) + "\"" + pfxOf("costly.p12") + "}"));
    auto r = page.readReply(false, 90s);
    first = Clock::now() - start;
    EXPECT_TRUE(has(r, offered)) << (r ? r->body : "");
    done = true;
  });
  Clock::duration longestHealth{};
  int polls = 0;
  while (!done) {
    auto start = Clock::now();
    auto health = qvtest::exchange(agent.port, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    longestHealth = std::max(longestHealth, Clock::now() - start);
    EXPECT_TRUE(health && health->status == 200);
    ++polls;
    std::this_thread::sleep_for(10ms);
  }
  exchange.join();
  auto start = Clock::now();
  auto again = post(agent.port, https(mutual_), pfxOf("costly.p12"), 90s);
  auto second = Clock::now() - start;
  EXPECT_TRUE(has(again, offered)) << (again ? again->body : "");
  // Schannel takes no opened key: libcurl imports the file again for each
  // new connection, on the io thread.
  if (qvtest::expectedText("QV_EXPECT_OS", "linux") == "windows") return;
  EXPECT_GT(polls, 3) << "the opening was too quick to watch";
  EXPECT_LT(longestHealth * 4, first) << "health waited for the opening";
  EXPECT_LT(second * 5, first) << "the second exchange opened the file again";
}

// Guards the details of an https exchange: the protocol, the peer, the
// chain as the server sent it (names, dates, the hash of its bytes), the
// handshake's time on a new connection and none on a kept one, and the hops
// of a redirect with the last hop's own details.
TEST_F(Tls, DetailsTellTheConnectionAndItsCertificates) {
  auto agent = qvtest::startAgent({{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}});
  std::string der = readFile(dir_ / "server.der");
  ASSERT_EQ(run("cd " + dir_.string() + " && openssl dgst -sha256 -r server.der | cut -c1-64 > server.sha256"), 0);
  std::string sha256 = readFile(dir_ / "server.sha256").substr(0, 64);

  auto first = post(agent.port, https(trusted_), ",\"details\":true");
  ASSERT_TRUE(first);
  const std::string& b = first->body;
  EXPECT_TRUE(has(first, "\"details\":{\"hops\":[],\"httpVersion\":\"2\",\"remoteAddress\":\"127.0.0.1:" +
                             std::to_string(trusted_) + "\",\"reusedConnection\":false,"))
      << b;
  EXPECT_TRUE(std::regex_search(b, std::regex("\"tlsMs\":[0-9.]*[1-9]"))) << b;
  EXPECT_TRUE(has(first, "\"certificates\":[{\"altNames\":[\"localhost\",\"127.0.0.1\"],\"issuer\":\"CN=qv-test-ca\","
                         "\"notAfter\":\""))
      << b;
  EXPECT_TRUE(has(first, "\"sha256\":\"" + sha256 + "\",\"subject\":\"CN=localhost\"}]")) << b;
  EXPECT_TRUE(std::regex_search(b, std::regex("\"notBefore\":\"20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\"")))
      << b;
  EXPECT_TRUE(std::regex_search(b, std::regex("\"cipher\":\"TLS_[A-Z0-9_]+[^\"]*\",\"protocol\":\"TLSv1\\.[23]\","
                                              "\"verified\":true")))
      << b;

  auto kept = post(agent.port, https(trusted_), ",\"details\":true");
  EXPECT_TRUE(has(kept, "\"reusedConnection\":true,")) << (kept ? kept->body : "");
  EXPECT_TRUE(has(kept, "\"connectMs\":0,\"dnsMs\":0,")) << (kept ? kept->body : "");
  EXPECT_TRUE(has(kept, "\"tlsMs\":0,")) << (kept ? kept->body : "");
  EXPECT_TRUE(has(kept, "\"subject\":\"CN=localhost\"")) << (kept ? kept->body : "");

  auto unchecked = post(agent.port, https(stranger_), ",\"details\":true,\"tls\":{\"verify\":false}");
  EXPECT_TRUE(has(unchecked, "\"verified\":false")) << (unchecked ? unchecked->body : "");

  auto down = post(agent.port, https(trusted_, "/to-http"), ",\"details\":true");
  EXPECT_TRUE(has(down, "\"details\":{\"hops\":[{\"statusCode\":302,\"url\":\"" + https(trusted_, "/to-http") +
                            "\"}],\"httpVersion\":\"1.1\",\"remoteAddress\":\"127.0.0.1:" +
                            std::to_string(plain_->port()) + "\","))
      << (down ? down->body : "");
  EXPECT_FALSE(has(down, "\"tls\":{")) << "the last hop was plain http";

  // A failed exchange tells what it knew.
  auto failed = post(agent.port, "https://localhost:" + std::to_string(qvtest::freePort()) + "/", ",\"details\":true");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 502);
  EXPECT_TRUE(has(failed, "\"details\":{\"hops\":[],\"reusedConnection\":false,")) << failed->body;
}

// Guards the HTTP version a page may choose: 1.1 even where HTTP/2 is
// offered (also after an HTTP/2 connection to the same server), and HTTP/2
// with prior knowledge over plain TCP, by name and by address.
TEST_F(Tls, SpeaksTheHttpVersionAskedFor) {
  auto agent = qvtest::startAgent({{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}});
  EXPECT_TRUE(has(post(agent.port, https(trusted_)), "\"X-Protocol\":\"HTTP/2.0\""));
  auto older = post(agent.port, https(trusted_), ",\"httpVersion\":\"1.1\",\"details\":true");
  EXPECT_TRUE(has(older, "\"X-Protocol\":\"HTTP/1.1\"")) << (older ? older->body : "");
  EXPECT_TRUE(has(older, "\"httpVersion\":\"1.1\"")) << (older ? older->body : "");
  EXPECT_TRUE(has(post(agent.port, https(trusted_), ",\"httpVersion\":\"2\""), "\"X-Protocol\":\"HTTP/2.0\""));
  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto h2c = post(agent.port, "http://" + host + ":" + std::to_string(h2c_) + "/", ",\"httpVersion\":\"2\"");
    EXPECT_TRUE(has(h2c, "\"X-Protocol\":\"HTTP/2.0\"")) << host << ": " << (h2c ? h2c->body : "");
  }
}

// Guards a head of thousands of lines over HTTP/2, which curl takes in
// slices over later turns of the thread: every field arrives, in order.
TEST_F(Tls, TakesAHeadOfManyLinesOverHttp2) {
  auto agent = qvtest::startAgent();
  auto r = post(agent.port, "http://127.0.0.1:" + std::to_string(h2c_) + "/many",
                ",\"httpVersion\":\"2\",\"headerList\":true");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body.substr(0, 300);
  std::string fields;
  for (int i = 0; i < kManyFields; ++i) fields += "[\"X-F" + std::to_string(i) + "\",\"" + std::to_string(i) + "\"],";
  fields.back() = ']';  // the last of the list
  EXPECT_NE(r->body.find(fields), std::string::npos) << r->body.substr(0, 300);
  EXPECT_NE(r->body.find("\"body\":\"many\""), std::string::npos) << r->body.substr(0, 300);
}

// Guards a large upload over HTTP/2: 50 MB posted as base64 reaches the
// target behind the https server whole and exact.
TEST_F(Tls, LargeUploadOverHttp2) {
  auto agent = qvtest::startAgent({{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}});
  std::string bytes;
  bytes.reserve(50u << 20);
  for (std::size_t i = 0; bytes.size() < (50u << 20); ++i) bytes.push_back(static_cast<char>(i * 11 % 241));
  qvtest::Connection page(agent.port);
  const std::string json = "{\"url\":\"" + https(trusted_, "/upload") + "\",\"method\":\"POST\",\"details\":true,"
                           "\"body\":\"" + qvtest::base64(bytes) + "\",\"bodyEncoding\":\"base64\"}";
  page.send(qvtest::proxyPost(json));
  auto r = page.readReply(false, 60s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(has(r, "\"body\":\"plain\"")) << r->body.substr(0, 300);
  EXPECT_TRUE(has(r, "\"httpVersion\":\"2\"")) << r->body.substr(0, 300);
  auto arrived = plain_->arrived();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].body.size(), bytes.size());
  EXPECT_TRUE(arrived[0].body == bytes);
}

// Guards a stream over HTTP/2: each event comes as its own data line while
// the body is still coming, and the end tells the protocol.
TEST_F(Tls, StreamsOverHttp2) {
  auto agent = qvtest::startAgent({{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}});
  qvtest::Connection page(agent.port);
  const std::string json = "{\"url\":\"" + https(trusted_, "/events") + "\",\"stream\":true,\"details\":true}";
  page.send(qvtest::proxyPost(json));
  auto r = page.readReply(false, 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Type"), "application/x-ndjson");
  const std::string& b = r->body;
  EXPECT_NE(b.find("\"statusCode\":200,\"statusText\":\"200 OK\",\"type\":\"head\"}\n"), std::string::npos) << b;
  EXPECT_NE(b.find("{\"body\":\"data: one\\n\\n\",\"type\":\"data\"}\n{\"body\":\"data: two\\n\\n\",\"type\":\"data\"}\n"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("\"httpVersion\":\"2\""), std::string::npos) << b;
  EXPECT_NE(b.find("\"sizeBytes\":31,\"type\":\"end\"}\n"), std::string::npos) << b;
}

// Guards the check on the system's trust alone (no SSL_CERT_FILE): a server
// of an unknown CA, or of none, is refused; and with SSL_CERT_FILE, a name
// the certificate does not carry. On Windows this is the path where Schannel
// checks the certificate itself, which under Wine passes anything.
TEST_F(Tls, RefusesUnknownCasAndWrongNamesOnEitherTrust) {
  {
    auto agent = qvtest::startAgent({{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}});
    // Twice each: a refused connection is never kept for the next exchange.
    for (int port : {trusted_, stranger_, trusted_, stranger_}) {
      auto r = post(agent.port, https(port), ",\"details\":true");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 502) << port << ": " << r->body;
      EXPECT_NE(r->body.find("certificate"), std::string::npos) << r->body;
    }
  }
  page_.reset();
  auto agent = qvtest::startAgent({{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}});
  EXPECT_TRUE(has(post(agent.port, https(trusted_)), "\"body\":\"secure\""));
  auto wrongName = post(agent.port, https(elsewhere_));
  ASSERT_TRUE(wrongName);
  EXPECT_EQ(wrongName->status, 502) << wrongName->body;
  auto unknown = post(agent.port, https(stranger_));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 502) << unknown->body;
}

// Guards file names past ASCII: the CA file is read from a folder named in
// three scripts, by libcurl and by the agent itself (when a page adds a CA).
TEST_F(Tls, ReadsTheCaFileFromAFolderWithLettersPastAscii) {
  auto folder = dir_ / "Zertifikate \xC3\xA4\xC3\xB6 \xE8\xA8\xBC\xE6\x98\x8E";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(dir_ / "ca.pem", folder / "ca.pem");
  auto agent = qvtest::startAgent({{"SSL_CERT_FILE", (folder / "ca.pem").string()}});
  auto alone = post(agent.port, https(trusted_));
  EXPECT_TRUE(has(alone, "\"body\":\"secure\"")) << (alone ? alone->body : "");
  auto besidePage = post(agent.port, https(trusted_), ",\"tls\":{\"ca\":" + text("stranger.pem") + "}");
  EXPECT_TRUE(has(besidePage, "\"body\":\"secure\"")) << (besidePage ? besidePage->body : "");
}

}  // namespace

namespace {

// Guards "resolve" over https: a name no resolver knows connects to the
// given address while SNI and the certificate check keep the name, so the
// server for that name answers, and a server whose certificate is for
// another name is refused though the address is right.
TEST_F(Tls, ResolveConnectsANameToTheGivenAddressAndKeepsItForTheCheck) {
  auto agent = qvtest::startAgent();
  auto toLoopback = [](int port) {
    return ",\"resolve\":{\"elsewhere.test:" + std::to_string(port) + "\":\"127.0.0.1\"}";
  };
  auto named = "https://elsewhere.test:" + std::to_string(elsewhere_) + "/";
  auto r = post(agent.port, named, caMember() + toLoopback(elsewhere_) + ",\"details\":true");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(has(r, "\"body\":\"elsewhere\"")) << r->body;
  EXPECT_TRUE(has(r, "\"remoteAddress\":\"127.0.0.1:" + std::to_string(elsewhere_) + "\"")) << r->body;
  EXPECT_TRUE(has(r, "\"verified\":true")) << r->body;

  auto wrongServer = post(agent.port, "https://elsewhere.test:" + std::to_string(trusted_) + "/",
                          caMember() + toLoopback(trusted_));
  ASSERT_TRUE(wrongServer);
  EXPECT_EQ(wrongServer->status, 502) << wrongServer->body;
  EXPECT_FALSE(has(wrongServer, "secure")) << wrongServer->body;
}

}  // namespace
