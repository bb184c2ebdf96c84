// A proxy a page names for its exchange, through real proxies started here:
// microsocks (SOCKS5, with and without a password) and tinyproxy (HTTP,
// which adds its Via field to what it forwards), and "direct", which passes
// by the environment's proxy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent_process.hpp"
#include "daemon.hpp"
#include "raw_http.hpp"
#include "target_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qvtest::Daemon;

qvtest::Scripted ok() {
  qvtest::Scripted s;
  s.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntarget";
  return s;
}

class ProxyChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-proxies-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    socks_ = qvtest::freePort();
    guarded_ = qvtest::freePort();
    http_ = qvtest::freePort();
    tls_ = qvtest::freePort();
    std::ofstream(dir_ / "tinyproxy.conf") << "Port " << http_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                           << "Allow 127.0.0.1\nLogLevel Critical\n"
                                           // CONNECT only to 443 and the https target: a tunnel elsewhere is refused.
                                           << "ConnectPort 443\nConnectPort " << tls_ << "\n";
    const std::string d = dir_.string();
    ASSERT_EQ(std::system(("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                           " -subj /CN=localhost -keyout tls.key -out tls.pem >/dev/null 2>&1")
                              .c_str()),
              0);
    // An https target: openssl's own server, answering each request with a page of its own.
    daemons_.push_back(std::make_unique<Daemon>(
        std::vector<std::string>{"openssl", "s_server", "-quiet", "-www", "-accept", at(tls_), "-cert", d + "/tls.pem",
                                 "-key", d + "/tls.key"},
        tls_));
    daemons_.push_back(std::make_unique<Daemon>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_)}, socks_));
    daemons_.push_back(std::make_unique<Daemon>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(guarded_), "-u", "bob", "-P",
                                 "s3cret"},
        guarded_));
    daemons_.push_back(std::make_unique<Daemon>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}, http_));
    for (auto& d : daemons_) ASSERT_TRUE(d->ready()) << "a proxy did not start";
  }
  void TearDown() override {
    daemons_.clear();
    fs::remove_all(dir_);
  }
  static std::optional<qvtest::Reply> post(int agentPort, const std::string& json) {
    return qvtest::exchange(agentPort, qvtest::proxyPost(json));
  }
  static std::string request(const std::string& url, const std::string& proxy) {
    return "{\"url\":\"" + url + "\",\"proxy\":\"" + proxy + "\",\"details\":true}";
  }
  std::string at(int port) const { return "127.0.0.1:" + std::to_string(port); }

  fs::path dir_;
  int socks_ = 0, guarded_ = 0, http_ = 0, tls_ = 0;
  std::vector<std::unique_ptr<Daemon>> daemons_;
};

bool has(const std::optional<qvtest::Reply>& r, const std::string& text) {
  return r && r->body.find(text) != std::string::npos;
}

// Guards that each kind of proxy carries the exchange, loopback targets
// included (which the environment's proxies never take): the agent's peer
// is the proxy, and the HTTP proxy's Via reaches the target.
TEST_F(ProxyChoice, EachKindCarriesTheExchange) {
  qvtest::TargetServer target([](const qvtest::Arrived&) { return ok(); });
  auto agent = qvtest::startAgent();
  const std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/p";
  struct Case {
    std::string proxy;
    int port;
    bool via;
  };
  const std::vector<Case> cases = {
      {"socks5://" + at(socks_), socks_, false},
      {"socks5h://bob:s3cret@" + at(guarded_), guarded_, false},
      {"SOCKS5://bob:s3cret@" + at(guarded_) + "/", guarded_, false},
      {"http://" + at(http_), http_, true},
  };
  for (auto& c : cases) {
    std::size_t before = target.arrived().size();
    auto r = post(agent.port, request(url, c.proxy));
    ASSERT_TRUE(r) << c.proxy;
    EXPECT_TRUE(has(r, "\"body\":\"target\"")) << c.proxy << ": " << r->body;
    EXPECT_TRUE(has(r, "\"remoteAddress\":\"" + at(c.port) + "\"")) << c.proxy << ": " << r->body;
    auto arrived = target.arrived();
    ASSERT_EQ(arrived.size(), before + 1) << c.proxy;
    EXPECT_EQ(arrived.back().head.find("tinyproxy") != std::string::npos, c.via) << arrived.back().head;
  }
}

// Guards each kind of proxy on an https target: the tunnel goes through the
// proxy, which is the agent's peer.
TEST_F(ProxyChoice, EachKindCarriesAnHttpsExchange) {
  auto agent = qvtest::startAgent();
  const std::string url = "https://" + at(tls_) + "/";
  struct Case {
    std::string proxy;
    int port;
  };
  const std::vector<Case> cases = {
      {"socks5://" + at(socks_), socks_},
      {"socks5h://bob:s3cret@" + at(guarded_), guarded_},
      {"http://carol:a%7Fb%20c@" + at(http_), http_},
  };
  for (auto& c : cases) {
    auto r = post(agent.port, "{\"url\":\"" + url + "\",\"proxy\":\"" + c.proxy +
                                  "\",\"details\":true,\"tls\":{\"verify\":false}}");
    ASSERT_TRUE(r) << c.proxy;
    EXPECT_TRUE(has(r, "\"statusCode\":200")) << c.proxy;
    EXPECT_TRUE(has(r, "s_server")) << c.proxy;
    EXPECT_TRUE(has(r, "\"remoteAddress\":\"" + at(c.port) + "\"")) << c.proxy << ": " << r->body;
  }
}

// Guards credentials that libcurl would drop the proxy for: each class of
// those bytes, in the user name or the password, of each kind of proxy and
// for either scheme of target, is a 400 naming "proxy", and nothing reaches
// the target (nor goes around the proxy).
TEST_F(ProxyChoice, RefusesCredentialsTheProxyCannotBeGiven) {
  qvtest::TargetServer target([](const qvtest::Arrived&) { return ok(); });
  auto agent = qvtest::startAgent();
  const std::vector<std::string> urls = {"http://127.0.0.1:" + std::to_string(target.port()) + "/",
                                         "https://127.0.0.1:" + std::to_string(target.port()) + "/"};
  const std::vector<std::string> credentials = {"bob:a%00b", "bob:a%09b", "bob:a%0Ab", "bob:a%0db", "b%01ob:s3cret",
                                                "b%1Fob"};
  const std::vector<std::string> kinds = {"http://", "socks5://", "socks5h://"};
  int n = 0;
  for (auto& userinfo : credentials)
    for (auto& kind : kinds) {
      const std::string proxy = kind + userinfo + "@" + at(kind == "http://" ? http_ : socks_);
      auto r = post(agent.port, request(urls[n++ % 2], proxy));
      ASSERT_TRUE(r) << proxy;
      EXPECT_EQ(r->status, 400) << proxy;
      EXPECT_EQ(r->body,
                "Invalid JSON payload: \"proxy\" must be \"direct\" or a proxy URL: its user name and password cannot "
                "hold a control character (%00 to %1F)\n")
          << proxy;
    }
  EXPECT_TRUE(target.arrived().empty());
}

// Guards the errors of a proxy that cannot be reached or refuses: each names
// the proxy, its password as "***", and the password appears nowhere.
TEST_F(ProxyChoice, FailuresNameTheProxyWithoutItsPassword) {
  auto agent = qvtest::startAgent();
  const int closed = qvtest::freePort();
  const std::string target = "http://127.0.0.1:" + std::to_string(qvtest::freePort()) + "/";
  struct Case {
    std::string url, proxy, named, cause;
  };
  const std::vector<Case> cases = {
      {target, "http://alice:hidden@" + at(closed), "http://alice:***@" + at(closed), "Failed to connect"},
      {target, "socks5://bob:hidden@" + at(guarded_), "socks5://bob:***@" + at(guarded_), "SOCKS5"},
      {target, "socks5h://" + at(closed), "socks5h://" + at(closed), "Failed to connect"},
      // tinyproxy tunnels to port 443 only.
      {"https://127.0.0.1:" + std::to_string(closed) + "/", "http://carol:hidden@" + at(http_),
       "http://carol:***@" + at(http_), "CONNECT tunnel failed, response 403"},
  };
  for (auto& c : cases) {
    auto r = post(agent.port, request(c.url, c.proxy));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502) << c.proxy << ": " << r->body;
    EXPECT_TRUE(has(r, ": proxy \\\"" + c.named + "\\\": ")) << r->body;
    EXPECT_TRUE(has(r, c.cause)) << r->body;
    EXPECT_FALSE(has(r, "hidden")) << r->body;
    EXPECT_TRUE(has(r, "\"details\":{\"hops\":[]")) << r->body;
  }
}

// Guards the page's choice against the environment's: its proxy and
// "direct" both win over HTTP_PROXY, which still serves a page that names
// none. The target stands on an address of this machine that is not
// loopback, the only kind the environment's proxy takes.
TEST_F(ProxyChoice, PagesChoiceWinsOverTheEnvironment) {
  const std::string address = qvtest::nonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "this machine has no address but loopback";
  qvtest::TargetServer target([](const qvtest::Arrived&) { return ok(); }, address);
  auto agent = qvtest::startAgent({{"HTTP_PROXY", "http://" + at(http_)}});
  const std::string url = "http://" + address + ":" + std::to_string(target.port()) + "/";
  struct Case {
    std::string members;
    bool viaHttpProxy;
    std::string peer;
  };
  const std::vector<Case> cases = {
      {"", true, at(http_)},
      {",\"proxy\":\"direct\"", false, address + ":" + std::to_string(target.port())},
      {",\"proxy\":\"socks5://" + at(socks_) + "\"", false, at(socks_)},
  };
  for (auto& c : cases) {
    auto r = post(agent.port, "{\"url\":\"" + url + "\",\"details\":true" + c.members + "}");
    ASSERT_TRUE(r) << c.members;
    EXPECT_TRUE(has(r, "\"body\":\"target\"")) << c.members << ": " << r->body;
    EXPECT_TRUE(has(r, "\"remoteAddress\":\"" + c.peer + "\"")) << c.members << ": " << r->body;
    auto arrived = target.arrived();
    ASSERT_FALSE(arrived.empty());
    EXPECT_EQ(arrived.back().head.find("tinyproxy") != std::string::npos, c.viaHttpProxy) << c.members;
  }
}

// Guards a large upload through libcurl (which the proxy routes it to):
// 50 MB posted as base64 reaches the target whole and exact.
TEST_F(ProxyChoice, LargeUploadThroughLibcurl) {
  qvtest::TargetServer target([](const qvtest::Arrived&) { return ok(); });
  auto agent = qvtest::startAgent();
  std::string bytes;
  bytes.reserve(50u << 20);
  for (std::size_t i = 0; bytes.size() < (50u << 20); ++i) bytes.push_back(static_cast<char>(i * 13 % 253));
  auto r = qvtest::Connection(agent.port);
  const std::string json = "{\"url\":\"http://127.0.0.1:" + std::to_string(target.port()) +
                           "/up\",\"method\":\"POST\",\"proxy\":\"http://" + at(http_) + "\",\"body\":\"" +
                           qvtest::base64(bytes) + "\",\"bodyEncoding\":\"base64\"}";
  r.send(qvtest::proxyPost(json));
  auto reply = r.readReply(false, 60s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(has(reply, "\"body\":\"target\"")) << reply->body.substr(0, 300);
  auto arrived = target.arrived();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].body.size(), bytes.size());
  EXPECT_TRUE(arrived[0].body == bytes);
}

}  // namespace
