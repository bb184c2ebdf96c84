// The Windows agent and the current user's proxy settings, under Wine: the
// settings are written into the test prefix's registry as the system's
// settings page writes them, and the tests' recording proxies see what goes
// through them. Skipped unless the agent under test is the Windows build.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent_process.hpp"
#include "raw_http.hpp"
#include "target_server.hpp"

namespace {

constexpr unsigned kFixedProxy = 2, kScript = 4;

// The settings as one registry value (the system's layout: a header, then
// the proxy list, the bypass list and the script's URL, each after its
// length), gone again with the test.
class UserProxySettings {
 public:
  UserProxySettings(unsigned flags, const std::string& proxy, const std::string& bypass, const std::string& script) {
    std::string hex;
    auto word = [&](unsigned v) {
      for (int i = 0; i < 4; ++i) hex += byteHex((v >> (8 * i)) & 0xFF);
    };
    auto text = [&](const std::string& t) {
      word(static_cast<unsigned>(t.size()));
      for (unsigned char c : t) hex += byteHex(c);
    };
    word(0x46);
    word(0);
    word(flags);
    text(proxy);
    text(bypass);
    text(script);
    ok_ = reg("add \"" + key() + "\" /v DefaultConnectionSettings /t REG_BINARY /d " + hex + " /f");
  }
  ~UserProxySettings() { reg("delete \"" + key() + "\" /v DefaultConnectionSettings /f"); }
  bool written() const { return ok_; }

 private:
  static std::string key() { return R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections)"; }
  static std::string byteHex(unsigned b) {
    char out[3];
    std::snprintf(out, sizeof out, "%02x", b);
    return out;
  }
  static bool reg(const std::string& args) {
    return std::system((std::string(std::getenv("QV_AGENT_LAUNCHER")) + " reg " + args + " >/dev/null 2>&1").c_str()) ==
           0;
  }
  bool ok_ = false;
};

class WindowsSystemProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qvtest::expectedText("QV_EXPECT_OS", "linux") != "windows" || !std::getenv("QV_AGENT_LAUNCHER"))
      GTEST_SKIP() << "for the Windows agent";
  }
  static std::optional<qvtest::Reply> post(int agentPort, const std::string& json) {
    return qvtest::exchange(agentPort, qvtest::proxyPost(json));
  }
  static std::optional<qvtest::Reply> get(int agentPort, const std::string& url) {
    return post(agentPort, "{\"url\":\"" + url + "\"}");
  }
  static std::string firstLine(const qvtest::Arrived& a) { return a.head.substr(0, a.head.find("\r\n")); }
  static std::string at(const qvtest::TargetServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }
};

qvtest::Scripted answer(const std::string& body) {
  qvtest::Scripted s;
  s.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return s;
}

bool has(const std::optional<qvtest::Reply>& r, const std::string& text) {
  return r && r->body.find(text) != std::string::npos;
}

// A fixed proxy per scheme with its bypass list; loopback, "<local>" and the
// list's names go directly, and a page's "direct" passes by the settings.
TEST_F(WindowsSystemProxy, FixedProxyPerSchemeWithItsBypassList) {
  qvtest::TargetServer plain([](const qvtest::Arrived&) { return answer("via plain"); });
  qvtest::TargetServer tunnel([](const qvtest::Arrived&) {
    qvtest::Scripted s;
    s.bytes = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    return s;
  });
  qvtest::TargetServer direct([](const qvtest::Arrived&) { return answer("direct"); });
  UserProxySettings settings(kFixedProxy, "http=" + at(plain) + ";https=" + at(tunnel), "<local>;*.skip.test", "");
  ASSERT_TRUE(settings.written());
  auto agent = qvtest::startAgent();

  // Names only the proxy knows: the agent must not look them up itself.
  auto r = get(agent.port, "http://only-the-proxy-knows.test/x?y=1");
  EXPECT_TRUE(has(r, "\"body\":\"via plain\"")) << (r ? r->body : "no reply");
  ASSERT_EQ(plain.arrived().size(), 1u);
  EXPECT_EQ(firstLine(plain.arrived()[0]), "GET http://only-the-proxy-knows.test/x?y=1 HTTP/1.1");

  r = get(agent.port, "https://secure.test/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502) << "the tunnel was refused";
  ASSERT_EQ(tunnel.arrived().size(), 1u);
  EXPECT_EQ(firstLine(tunnel.arrived()[0]).rfind("CONNECT secure.test:443 HTTP/1.1", 0), 0u);

  for (const std::string url : {"http://intranet/", "http://a.skip.test/"}) {
    r = get(agent.port, url);
    ASSERT_TRUE(r) << url;
    EXPECT_EQ(r->status, 502) << url << ": directly, and the name does not resolve";
  }
  r = get(agent.port, "http://" + at(direct) + "/");
  EXPECT_TRUE(has(r, "\"body\":\"direct\"")) << (r ? r->body : "no reply");
  r = post(agent.port, "{\"url\":\"http://only-the-proxy-knows.test/\",\"proxy\":\"direct\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(plain.arrived().size(), 1u) << "nothing more went through the system's proxy";
}

// The environment's proxy variables, when set, win over the settings.
TEST_F(WindowsSystemProxy, TheEnvironmentWins) {
  qvtest::TargetServer system([](const qvtest::Arrived&) { return answer("system"); });
  qvtest::TargetServer environment([](const qvtest::Arrived&) { return answer("environment"); });
  UserProxySettings settings(kFixedProxy, at(system), "", "");
  ASSERT_TRUE(settings.written());
  auto agent = qvtest::startAgent({{"HTTP_PROXY", "http://" + at(environment)}});
  auto r = get(agent.port, "http://only-the-proxy-knows.test/");
  EXPECT_TRUE(has(r, "\"body\":\"environment\"")) << (r ? r->body : "no reply");
  EXPECT_EQ(system.arrived().size(), 0u);
}

// An automatic configuration script, asked for each hop's URL.
TEST_F(WindowsSystemProxy, AskedTheConfigurationScriptForEachUrl) {
  qvtest::TargetServer proxy([](const qvtest::Arrived&) { return answer("via script"); });
  const std::string script = "function FindProxyForURL(url, host) {\n"
                             "  if (host == \"via.pac.test\") return \"PROXY " + at(proxy) + "\";\n"
                             "  return \"DIRECT\";\n}\n";
  qvtest::TargetServer scriptServer([&](const qvtest::Arrived&) {
    qvtest::Scripted s;
    s.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
              std::to_string(script.size()) + "\r\n\r\n" + script;
    return s;
  });
  UserProxySettings settings(kScript, "", "", "http://" + at(scriptServer) + "/proxy.pac");
  ASSERT_TRUE(settings.written());
  auto agent = qvtest::startAgent();
  auto r = get(agent.port, "http://via.pac.test/p");
  EXPECT_TRUE(has(r, "\"body\":\"via script\"")) << (r ? r->body : "no reply");
  ASSERT_EQ(proxy.arrived().size(), 1u);
  EXPECT_EQ(firstLine(proxy.arrived()[0]), "GET http://via.pac.test/p HTTP/1.1");
  EXPECT_GE(scriptServer.arrived().size(), 1u);

  r = get(agent.port, "http://elsewhere.test/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502) << "the script said DIRECT, and the name does not resolve";
  EXPECT_EQ(proxy.arrived().size(), 1u);
}

// A script that cannot be had leaves the hop to the fixed proxy.
TEST_F(WindowsSystemProxy, AScriptOutOfReachLeavesTheFixedProxy) {
  qvtest::TargetServer fixed([](const qvtest::Arrived&) { return answer("via fixed"); });
  const std::string closed = "127.0.0.1:" + std::to_string(qvtest::freePort());
  UserProxySettings settings(kFixedProxy | kScript, at(fixed), "", "http://" + closed + "/proxy.pac");
  ASSERT_TRUE(settings.written());
  auto agent = qvtest::startAgent();
  for (const char* url : {"http://first.test/", "http://second.test/"}) {
    auto r = get(agent.port, url);
    EXPECT_TRUE(has(r, "\"body\":\"via fixed\"")) << url << ": " << (r ? r->body : "no reply");
  }
  EXPECT_EQ(fixed.arrived().size(), 2u);
}

}  // namespace
