// The open of a WebSocket target (POST /api/ws): what a page may post, the
// handshake as the target sees it, a target's refusal, and the failures to
// connect, which are the forwarding proxy's own; the relay it hands the page,
// over TLS and through proxies. Targets: the scripted server of the tests,
// python3-websockets, nginx with TLS in front of it; microsocks and
// tinyproxy as proxies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_process.hpp"
#include "daemon.hpp"
#include "raw_http.hpp"
#include "target_server.hpp"
#include "ws_page.hpp"
#include "ws_target.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string wsPost(const std::string& json, const std::string& token = qvtest::kToken) {
  return "POST /api/ws HTTP/1.1\r\nHost: x\r\nX-QV-Token: " + token + "\r\nContent-Length: " +
         std::to_string(json.size()) + "\r\n\r\n" + json;
}

std::optional<qvtest::Reply> open(int agentPort, const std::string& json) {
  return qvtest::exchange(agentPort, wsPost(json));
}

std::optional<qvtest::Reply> proxy(int agentPort, const std::string& json) {
  return qvtest::exchange(agentPort, qvtest::proxyPost(json));
}

bool has(const std::optional<qvtest::Reply>& r, const std::string& text) {
  return r && r->body.find(text) != std::string::npos;
}

// A JSON string member's text as it stands in the reply (escapes kept).
std::string member(const std::string& body, const std::string& name) {
  std::string key = "\"" + name + "\":\"";
  auto at = body.find(key);
  if (at == std::string::npos) return "(none)";
  at += key.size();
  std::string text;
  for (; at < body.size() && body[at] != '"'; ++at) {
    if (body[at] == '\\' && at + 1 < body.size()) text.push_back(body[at++]);
    text.push_back(body[at]);
  }
  return text;
}

std::string at(int port) { return "127.0.0.1:" + std::to_string(port); }

// The open's ticket, once its relay URL is checked to name it on this agent.
std::string ticketOf(const std::optional<qvtest::Reply>& r, int agentPort) {
  if (!r || r->status != 200) return {};
  std::string ticket = member(r->body, "ticket");
  EXPECT_TRUE(std::regex_match(ticket, std::regex("[0-9a-f]{32,}"))) << r->body;
  EXPECT_EQ(member(r->body, "relay"), "ws://" + at(agentPort) + "/api/ws?ticket=" + ticket) << r->body;
  EXPECT_TRUE(has(r, "\"statusCode\":101")) << r->body;
  return ticket;
}

// Messages both ways through the relay of an open, against an echo.
void expectEchoes(qvtest::WsPage& page, const std::vector<std::pair<std::string, bool>>& messages) {
  for (auto& [payload, binary] : messages) {
    ASSERT_TRUE(page.send(payload, binary));
    auto back = page.read();
    ASSERT_TRUE(back) << "no echo of " << payload.size() << " bytes";
    EXPECT_EQ(back->binary, binary);
    EXPECT_EQ(back->bytes.size(), payload.size());
    EXPECT_TRUE(back->bytes == payload) << "the echo of " << payload.size() << " bytes differs";
  }
}

// Guards the members and the URL: each fault is the page's 400 before any
// connection is made, in the words the proxy uses for its shared rows.
TEST(WsOpen, RefusesWhatIsNoOpen) {
  auto agent = qvtest::startAgent();
  qvtest::TargetServer target([](const qvtest::Arrived&) { return qvtest::Scripted{}; });
  const std::string url = "ws://" + at(target.port()) + "/";
  struct Case {
    std::string json, text;
  };
  const std::vector<Case> cases = {
      {"{\"url\":\"http://" + at(target.port()) + "/\"}",
       "\"url\" must be a ws:// or wss:// URL: for http and https use /api/proxy"},
      {"{\"url\":\"https://localhost/\"}", "\"url\" must be a ws:// or wss:// URL: for http and https use /api/proxy"},
      {"{\"url\":\"ftp://localhost/\"}", "\"url\" must be a ws:// or wss:// URL, not \"ftp\""},
      {"{\"url\":\"ws:///path\"}", "\"url\" has no host"},
      {"{\"url\":\"ws://local host/\"}", "Failed to create target request: parse"},
      {"{\"url\":\"" + url + "\",\"protocols\":\"chat\"}",
       "Invalid JSON payload: json: cannot unmarshal string into struct field ProxyRequest.protocols of type []string"},
      {"{\"url\":\"" + url + "\",\"protocols\":[\"chat\",7]}",
       "Invalid JSON payload: json: cannot unmarshal number into struct field ProxyRequest.protocols of type string"},
      {"{\"url\":\"" + url + "\",\"protocols\":[\"a b\"]}",
       "Invalid JSON payload: \"protocols\" must be a list of tokens: \"a b\" is not one"},
      {"{\"url\":\"" + url + "\",\"protocols\":[\"\"]}",
       "Invalid JSON payload: \"protocols\" must be a list of tokens: \"\" is not one"},
      {"{\"url\":\"" + url + "\",\"protocols\":[\"chat\",\"chat\"]}",
       "Invalid JSON payload: \"protocols\" must be a list without repeats: \"chat\" comes twice"},
      {"{\"url\":\"" + url + "\",\"maxMessageBytes\":0}",
       "Invalid JSON payload: \"maxMessageBytes\" must be an integer from 1 to 268435456"},
      {"{\"url\":\"" + url + "\",\"maxMessageBytes\":268435457}",
       "Invalid JSON payload: \"maxMessageBytes\" must be an integer from 1 to 268435456"},
      {"{\"url\":\"" + url + "\",\"idleTimeoutMs\":0}",
       "Invalid JSON payload: \"idleTimeoutMs\" must be an integer from 1 to 3600000"},
      {"{\"url\":\"" + url + "\",\"timeoutMs\":\"5\"}",
       "Invalid JSON payload: json: cannot unmarshal string into struct field ProxyRequest.timeoutMs of type int"},
      {"{\"url\":\"" + url + "\",\"proxy\":\"ftp://127.0.0.1:21\"}", "Invalid JSON payload: \"proxy\" must be"},
      {"{\"url\":\"" + url + "\",\"tls\":{\"verfy\":false}}",
       "Invalid JSON payload: \"tls.verfy\" is not a member of \"tls\""},
      {"{\"url\":\"" + url + "\",\"headers\":{\"sec-websocket-key\":\"x\"}}",
       "\"headers\" cannot set \"Sec-WebSocket-Key\": the agent's handshake writes it"},
      {"{\"url\":\"" + url + "\",\"headers\":{\"Upgrade\":\"h2c\"}}",
       "\"headers\" cannot set \"Upgrade\": the agent's handshake writes it"},
      {"{\"url\":\"" + url + "\",\"headers\":{\"Connection\":\"close\"}}",
       "\"headers\" cannot set \"Connection\": the agent's handshake writes it"},
      {"{\"url\":\"" + url + "\",\"headers\":{\"Sec-WebSocket-Version\":\"8\"}}",
       "\"headers\" cannot set \"Sec-WebSocket-Version\": the agent's handshake writes it"},
      {"{\"url\":\"" + url + "\",\"headers\":{\"Sec-WebSocket-Extensions\":\"permessage-deflate\"}}",
       "\"headers\" cannot set \"Sec-WebSocket-Extensions\": the agent's handshake writes it"},
      {"{\"url\":\"" + url + "\",\"headers\":{\"Sec-WebSocket-Protocol\":\"chat\"}}",
       "\"headers\" cannot set \"Sec-WebSocket-Protocol\": the agent's handshake writes it; use \"protocols\""},
      {"{\"url\":", "Invalid JSON payload: unexpected EOF"},
  };
  for (auto& c : cases) {
    auto r = open(agent.port, c.json);
    ASSERT_TRUE(r) << c.json;
    EXPECT_EQ(r->status, 400) << c.json << ": " << r->body;
    EXPECT_EQ(r->body.substr(0, c.text.size()), c.text) << c.json;
  }
  EXPECT_EQ(target.connections(), 0) << "a refused open reached the target";

  auto noToken = qvtest::exchange(agent.port, wsPost("{\"url\":\"" + url + "\"}", "wrong"));
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 401);
  auto put = qvtest::exchange(agent.port, "PUT /api/ws HTTP/1.1\r\nHost: x\r\nX-QV-Token: " + qvtest::kToken +
                                              "\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);
  EXPECT_EQ(target.connections(), 0);
}

// Guards the handshake as it leaves the agent, and a refusal as it comes
// back: the page's fields (its credentials among them) and the offered
// subprotocols reach the target beside the handshake's own fields, on the
// URL's path and query; a target that answers without upgrading gives the
// page its status, fields and body, a body that is no text in base64.
TEST(WsOpen, ATargetsRefusalComesBackWhole) {
  auto agent = qvtest::startAgent();
  qvtest::TargetServer target([](const qvtest::Arrived& a) {
    qvtest::Scripted s;
    s.close = true;
    if (a.head.find(" /binary ") != std::string::npos) {
      s.bytes = "HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\n\r\n" + std::string("\xff\x00\xfe", 3);
      return s;
    }
    s.bytes = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer realm=\"chat\"\r\nX-Why: key\r\nX-Why: missing\r\n"
              "Content-Type: text/plain\r\nContent-Length: 25\r\n\r\nno entry without the key\n";
    return s;
  });
  const std::string url = "ws://" + at(target.port()) + "/chat/room?name=a%20b";
  auto r = open(agent.port, "{\"url\":\"" + url +
                                "\",\"headers\":{\"authorization\":\"Bearer wrong\",\"X-Trace\":\"t-1\",\"Origin\":"
                                "\"https://app.example\"},\"protocols\":[\"chat\",\"superchat\"]}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502) << r->body;
  EXPECT_EQ(r->header("Content-Type").value_or(""), "application/json");
  EXPECT_TRUE(has(r, "\"statusCode\":401")) << r->body;
  EXPECT_EQ(member(r->body, "body"), "no entry without the key\\n") << r->body;
  EXPECT_EQ(member(r->body, "Www-Authenticate"), "Bearer realm=\\\"chat\\\"") << r->body;
  EXPECT_EQ(member(r->body, "X-Why"), "key, missing") << r->body;
  EXPECT_EQ(member(r->body, "targetURL"), url);
  EXPECT_EQ(member(r->body, "error"),
            "Get \\\"" + url + "\\\": the target answered 401 instead of upgrading to a WebSocket");
  EXPECT_TRUE(has(r, "\"durationMs\":")) << r->body;

  auto arrived = target.arrived();
  ASSERT_EQ(arrived.size(), 1u);
  const std::string& head = arrived[0].head;
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /chat/room?name=a%20b HTTP/1.1");
  for (std::string line : {"Host: " + at(target.port()), std::string("Upgrade: websocket"),
                           std::string("Sec-WebSocket-Version: 13"), std::string("Authorization: Bearer wrong"),
                           std::string("X-Trace: t-1"), std::string("Origin: https://app.example"),
                           std::string("Sec-WebSocket-Protocol: chat, superchat"),
                           std::string("User-Agent: quorvik-agent/")})
    EXPECT_NE(head.find("\r\n" + line), std::string::npos) << line << " in\n" << head;
  EXPECT_TRUE(std::regex_search(head, std::regex("\r\nConnection: [Uu]pgrade\r\n"))) << head;
  EXPECT_TRUE(std::regex_search(head, std::regex("\r\nSec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n"))) << head;
  EXPECT_EQ(head.find("Beast"), std::string::npos) << "the agent names no library of its own: " << head;

  // Credentials in the URL go as Basic, and never into the words shown.
  auto withUser = open(agent.port, "{\"url\":\"ws://alice:pw@" + at(target.port()) + "/\"}");
  ASSERT_TRUE(withUser);
  EXPECT_EQ(member(withUser->body, "error"), "Get \\\"ws://alice:***@" + at(target.port()) +
                                                 "/\\\": the target answered 401 instead of upgrading to a WebSocket");
  arrived = target.arrived();
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_NE(arrived[1].head.find("\r\nAuthorization: Basic YWxpY2U6cHc=\r\n"), std::string::npos) << arrived[1].head;

  auto binary = open(agent.port, "{\"url\":\"ws://" + at(target.port()) + "/binary\"}");
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->status, 502) << binary->body;
  EXPECT_TRUE(has(binary, "\"statusCode\":403")) << binary->body;
  EXPECT_EQ(member(binary->body, "body"), "/wD+") << binary->body;
  EXPECT_EQ(member(binary->body, "bodyEncoding"), "base64") << binary->body;
}

// Guards an open that upgraded: the page's credentials reached a target
// that requires them, the subprotocol the target chose of those offered
// comes back beside its 101 and fields, and the ticket's relay carries
// messages both ways unchanged.
TEST(WsOpen, OpensTheTargetAndHandsItsRelay) {
  auto agent = qvtest::startAgent();
  qvtest::WsTarget target;
  ASSERT_NE(target.port(), 0) << "the python3-websockets target did not start";
  auto r = open(agent.port, "{\"url\":\"" + target.url("/auth?room=1") +
                                "\",\"headers\":{\"Authorization\":\"Bearer s3cret\"},\"protocols\":[\"x-other\","
                                "\"superchat\"],\"details\":true}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string ticket = ticketOf(r, agent.port);
  EXPECT_EQ(member(r->body, "protocol"), "superchat");
  EXPECT_EQ(member(r->body, "Sec-Websocket-Protocol"), "superchat") << r->body;
  EXPECT_EQ(member(r->body, "Upgrade"), "websocket") << r->body;
  EXPECT_EQ(member(r->body, "remoteAddress"), at(target.port())) << r->body;
  EXPECT_TRUE(has(r, "\"durationMs\":")) << r->body;

  // The page offers it too: the relay's 101 names only what the page offered.
  qvtest::WsPage page(agent.port, "/api/ws?ticket=" + ticket, {{"Sec-WebSocket-Protocol", "superchat"}});
  ASSERT_EQ(page.status(), 101) << page.answerBody();
  EXPECT_EQ(page.answerField("Sec-WebSocket-Protocol"), "superchat");
  std::string binary(70000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  expectEchoes(page, {{"hello", false}, {binary, true}, {"", false}, {"\xc3\xa9t\xc3\xa9", false}});

  // None offered, none chosen.
  auto plain = open(agent.port, "{\"url\":\"" + target.url("/echo") + "\"}");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200) << plain->body;
  EXPECT_TRUE(has(plain, "\"protocol\":\"\"")) << plain->body;
  EXPECT_FALSE(has(plain, "\"details\"")) << plain->body;
}

// Guards the time limit of a target that takes the connection and never
// answers the handshake: the page's timeoutMs ends it with the proxy's
// words for a time limit reached before any head, and the target's
// connection goes.
TEST(WsOpen, ASilentTargetEndsAtTheTimeLimit) {
  auto agent = qvtest::startAgent();
  qvtest::TargetServer target([](const qvtest::Arrived&) {
    qvtest::Scripted s;
    s.delay = 20s;
    return s;
  });
  const std::string url = "ws://" + at(target.port()) + "/";
  auto r = open(agent.port, "{\"url\":\"" + url + "\",\"timeoutMs\":400}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502) << r->body;
  EXPECT_TRUE(std::regex_match(member(r->body, "error"),
                               std::regex("Get \\\\\"" + url +
                                          "\\\\\": Operation timed out after [0-9]+ milliseconds with 0 bytes "
                                          "received \\(time limit exceeded while awaiting headers\\)")))
      << r->body;
  std::smatch took;
  ASSERT_TRUE(std::regex_search(r->body, took, std::regex("\"durationMs\":([0-9]+)"))) << r->body;
  EXPECT_GE(std::stoi(took[1]), 400) << r->body;
  for (int i = 0; i < 200 && target.closes().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(target.closes().size(), 1u) << "the silent target's connection was kept";
}

// Guards the page's departure while the target has not answered: the
// target's connection ends long before the open's own time limit.
TEST(WsOpen, ThePageLeavingEndsTheHandshake) {
  auto agent = qvtest::startAgent();
  qvtest::TargetServer target([](const qvtest::Arrived&) {
    qvtest::Scripted s;
    s.delay = 30s;
    return s;
  });
  constexpr auto kLimit = 20s;
  qvtest::Connection page(agent.port);
  ASSERT_TRUE(page.send(wsPost("{\"url\":\"ws://" + at(target.port()) + "/\",\"timeoutMs\":" +
                               std::to_string(std::chrono::milliseconds(kLimit).count()) + "}")));
  for (int i = 0; i < 500 && target.arrived().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(target.arrived().size(), 1u) << "the handshake did not reach the target";
  const auto left = std::chrono::steady_clock::now();
  page.reset();
  while (target.closes().empty() && std::chrono::steady_clock::now() - left < kLimit / 2)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(target.closes().size(), 1u) << "the target's connection outlived the page";
}

// The agent's own CA and nginx with TLS: a server it signs, one it does not.
class WsOpenTls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-ws-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    // RSA keys sign: Wine's chain check fails some ECDSA signatures.
    const std::string rsa = " -newkey rsa:2048 -nodes";
    std::string openssl =
        "cd " + d + " && openssl req -x509" + rsa + " -days 2 -subj /CN=qv-ws-ca -keyout ca.key -out ca.pem" +
        " && openssl req" + rsa + " -subj /CN=localhost -keyout server.key -out server.csr" +
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > server.ext" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext"
        " -out server.pem" +
        " && openssl req -x509" + rsa +
        " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
        " -keyout stranger.key -out stranger.pem" +
        " && openssl req" + rsa + " -subj /CN=qv-ws-client -keyout client.key -out client.csr" +
        " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem" +
        " && openssl pkcs12 -export -in client.pem -inkey client.key -passout pass:s3cret -out client.p12";
    ASSERT_EQ(std::system(("(" + openssl + ") >/dev/null 2>&1").c_str()), 0) << "openssl could not make the certificates";
    target_ = std::make_unique<qvtest::WsTarget>();
    ASSERT_NE(target_->port(), 0) << "the python3-websockets target did not start";
    trusted_ = qvtest::freePort();
    stranger_ = qvtest::freePort();
    mutual_ = qvtest::freePort();
    // In front of the WebSocket target, its upgrade passed on.
    const std::string upgrade = "    location / { proxy_pass http://127.0.0.1:" + std::to_string(target_->port()) +
                                "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
                                " proxy_set_header Connection upgrade; proxy_read_timeout 60s; }\n";
    auto server = [&](int port, const std::string& name, const std::string& more) {
      return "  server { listen 127.0.0.1:" + std::to_string(port) + " ssl; ssl_certificate " + d + "/" + name +
             ".pem; ssl_certificate_key " + d + "/" + name + ".key;\n" + more + " }\n";
    };
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off; master_process off; pid " << d << "/nginx.pid; error_log " << d << "/error.log;\n"
        << "events { worker_connections 64; }\nhttp { access_log off;\n"
        << server(trusted_, "server", upgrade) << server(stranger_, "stranger", "    location / { return 404; }\n")
        << server(mutual_, "server", "    ssl_client_certificate " + d + "/ca.pem; ssl_verify_client on;\n" + upgrade)
        << "}\n";
    nginx_ = std::make_unique<qvtest::Daemon>(
        std::vector<std::string>{"nginx", "-p", d, "-c", (dir_ / "nginx.conf").string()}, stranger_);
    ASSERT_TRUE(nginx_->ready()) << "nginx did not start";
  }
  void TearDown() override {
    nginx_.reset();
    fs::remove_all(dir_);
  }
  std::string wss(int port, const std::string& path) { return "wss://localhost:" + std::to_string(port) + path; }
  // A file of the fixture as a JSON string's contents.
  std::string text(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), {}), escaped;
    for (char ch : raw) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    return escaped;
  }
  std::string pfx() {
    std::ifstream in(dir_ / "client.p12", std::ios::binary);
    return qvtest::base64(std::string((std::istreambuf_iterator<char>(in)), {}));
  }

  fs::path dir_;
  std::unique_ptr<qvtest::WsTarget> target_;
  std::unique_ptr<qvtest::Daemon> nginx_;
  int trusted_ = 0, stranger_ = 0, mutual_ = 0;
};

// Guards the failures before any handshake: the page is answered with the
// 502 the forwarding proxy gives for the same cause on the same connection
// (an https exchange, made by the same engine), its proxy named.
TEST_F(WsOpenTls, FailuresToConnectAreTheProxysOwn) {
  auto agent = qvtest::startAgent({{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}});
  const int closed = qvtest::freePort();
  struct Case {
    std::string where;    // host:port
    std::string members;  // beside the url
  };
  const std::vector<Case> cases = {
      {at(closed), ""},
      {"localhost:" + std::to_string(stranger_), ""},
      {"localhost:" + std::to_string(trusted_), ",\"proxy\":\"http://alice:hidden@" + at(closed) + "\""},
      {"localhost:" + std::to_string(trusted_), ",\"proxy\":\"socks5h://" + at(closed) + "\""},
      {"made.up.test:" + std::to_string(stranger_), ",\"resolve\":{\"made.up.test:" + std::to_string(stranger_) +
                                                         "\":\"127.0.0.1\"}"},
  };
  for (auto& c : cases) {
    auto ws = open(agent.port, "{\"url\":\"wss://" + c.where + "/x\"" + c.members + "}");
    auto https = proxy(agent.port, "{\"url\":\"https://" + c.where + "/x\"" + c.members + "}");
    ASSERT_TRUE(ws && https) << c.where;
    EXPECT_EQ(ws->status, 502) << ws->body;
    EXPECT_EQ(https->status, 502) << https->body;
    // The same words but for the scheme and the milliseconds curl counted.
    const std::regex took("after [0-9]+ ms");
    std::string expected = std::regex_replace(member(https->body, "error"), took, "after N ms");
    expected.replace(expected.find("https://"), 8, "wss://");
    EXPECT_EQ(std::regex_replace(member(ws->body, "error"), took, "after N ms"), expected) << c.where << c.members;
    EXPECT_EQ(member(ws->body, "targetURL"), "wss://" + c.where + "/x");
    EXPECT_FALSE(has(ws, "hidden")) << ws->body;
  }
  // Without SSL_CERT_FILE the trusted server is unknown, until the page
  // brings its CA; "verify": false passes the stranger, whose 404 is then
  // the target's refusal.
  auto agentWithoutTrust = qvtest::startAgent();
  auto unknown = open(agentWithoutTrust.port, "{\"url\":\"" + wss(trusted_, "/echo") + "\"}");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 502) << unknown->body;
  EXPECT_FALSE(has(unknown, "\"statusCode\":")) << unknown->body;
  auto withCa = open(agentWithoutTrust.port, "{\"url\":\"" + wss(trusted_, "/echo") + "\",\"tls\":{\"ca\":\"" +
                                                 text("ca.pem") + "\"},\"details\":true}");
  ASSERT_TRUE(withCa);
  EXPECT_EQ(withCa->status, 200) << withCa->body;
  EXPECT_TRUE(has(withCa, "\"httpVersion\":\"1.1\"")) << withCa->body;
  EXPECT_TRUE(has(withCa, "\"verified\":true")) << withCa->body;
  EXPECT_TRUE(has(withCa, "\"subject\":\"CN=localhost\"")) << withCa->body;
  auto unchecked =
      open(agentWithoutTrust.port, "{\"url\":\"" + wss(stranger_, "/") + "\",\"tls\":{\"verify\":false}}");
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(unchecked->status, 502) << unchecked->body;
  EXPECT_TRUE(has(unchecked, "\"statusCode\":404")) << unchecked->body;
}

// Guards messages over TLS: what the target sends at once and then nothing
// more arrives whole (a TLS record holds more than one read takes, and what
// the TLS library keeps decrypted shows on no socket), and the page's
// messages go back; a server that requires a client certificate refuses
// the handshake without one and takes the page's.
TEST_F(WsOpenTls, WssCarriesMessagesWholeAndOffersTheClientCertificate) {
  auto agent = qvtest::startAgent({{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}});
  auto r = open(agent.port, "{\"url\":\"" + wss(trusted_, "/sized/3/100000") + "\"}");
  const std::string ticket = ticketOf(r, agent.port);
  ASSERT_FALSE(ticket.empty()) << (r ? r->body : "no reply");
  qvtest::WsPage page(agent.port, "/api/ws?ticket=" + ticket);
  ASSERT_EQ(page.status(), 101) << page.answerBody();
  for (int i = 0; i < 3; ++i) {
    auto m = page.read();
    ASSERT_TRUE(m) << "message " << i << " did not come whole";
    EXPECT_TRUE(m->binary);
    EXPECT_TRUE(m->bytes == std::string(100000, static_cast<char>(i))) << "message " << i << " differs";
  }
  expectEchoes(page, {{std::string(40000, 'w'), false}, {"tls", true}});

  // One message in one TLS record, longer than the read of a frame's head
  // takes, and then silence: the rest is in the TLS library alone.
  auto one = open(agent.port, "{\"url\":\"" + wss(trusted_, "/sized/1/3000") + "\"}");
  const std::string oneTicket = ticketOf(one, agent.port);
  ASSERT_FALSE(oneTicket.empty()) << (one ? one->body : "no reply");
  qvtest::WsPage onePage(agent.port, "/api/ws?ticket=" + oneTicket);
  ASSERT_EQ(onePage.status(), 101) << onePage.answerBody();
  auto whole = onePage.read();
  ASSERT_TRUE(whole) << "the message stayed in the TLS library";
  EXPECT_TRUE(whole->bytes == std::string(3000, '\0'));

  auto without = open(agent.port, "{\"url\":\"" + wss(mutual_, "/echo") + "\"}");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 502) << without->body;
  EXPECT_TRUE(has(without, "\"statusCode\":400")) << without->body;
  EXPECT_TRUE(has(without, "No required SSL certificate was sent")) << without->body;
  auto with = open(agent.port, "{\"url\":\"" + wss(mutual_, "/echo") + "\",\"tls\":{\"pfx\":\"" + pfx() +
                                   "\",\"passphrase\":\"s3cret\"}}");
  const std::string mutualTicket = ticketOf(with, agent.port);
  ASSERT_FALSE(mutualTicket.empty()) << (with ? with->body : "no reply");
  qvtest::WsPage mutualPage(agent.port, "/api/ws?ticket=" + mutualTicket);
  ASSERT_EQ(mutualPage.status(), 101) << mutualPage.answerBody();
  expectEchoes(mutualPage, {{"with a certificate", false}});
}

// Each kind of proxy carries a ws:// handshake: an http proxy as a CONNECT
// tunnel, SOCKS5 as its own; a tunnel the proxy refuses is its 502, the
// proxy named without its password.
TEST(WsOpenProxies, EachKindCarriesTheHandshake) {
  qvtest::WsTarget target;
  ASSERT_NE(target.port(), 0) << "the python3-websockets target did not start";
  fs::path dir = fs::temp_directory_path() / ("qv-ws-proxies-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int socks = qvtest::freePort(), http = qvtest::freePort();
  // CONNECT only to the WebSocket target's port: a tunnel elsewhere is refused.
  std::ofstream(dir / "tinyproxy.conf") << "Port " << http << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                        << "Allow 127.0.0.1\nLogLevel Critical\nConnectPort " << target.port() << "\n";
  std::vector<std::unique_ptr<qvtest::Daemon>> proxies;
  proxies.push_back(std::make_unique<qvtest::Daemon>(
      std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks)}, socks));
  proxies.push_back(std::make_unique<qvtest::Daemon>(
      std::vector<std::string>{"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, http));
  for (auto& p : proxies) ASSERT_TRUE(p->ready()) << "a proxy did not start";
  auto agent = qvtest::startAgent();
  for (const std::string& proxy : {"socks5://" + at(socks), "socks5h://" + at(socks), "http://" + at(http)}) {
    auto r = open(agent.port, "{\"url\":\"" + target.url("/echo") + "\",\"proxy\":\"" + proxy +
                                  "\",\"details\":true}");
    const std::string ticket = ticketOf(r, agent.port);
    ASSERT_FALSE(ticket.empty()) << proxy << ": " << (r ? r->body : "no reply");
    EXPECT_EQ(member(r->body, "remoteAddress"), proxy.substr(proxy.find("//") + 2)) << r->body;
    qvtest::WsPage page(agent.port, "/api/ws?ticket=" + ticket);
    ASSERT_EQ(page.status(), 101) << page.answerBody();
    expectEchoes(page, {{"through " + proxy, false}});
  }
  qvtest::TargetServer elsewhere([](const qvtest::Arrived&) { return qvtest::Scripted{}; });
  auto refused = open(agent.port, "{\"url\":\"ws://" + at(elsewhere.port()) + "/\",\"proxy\":\"http://carol:hidden@" +
                                      at(http) + "\"}");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502) << refused->body;
  EXPECT_EQ(member(refused->body, "error"),
            "Get \\\"ws://" + at(elsewhere.port()) + "/\\\": proxy \\\"http://carol:***@" + at(http) +
                "\\\": CONNECT tunnel failed, response 403")
      << refused->body;
  EXPECT_EQ(elsewhere.connections(), 0);
  proxies.clear();
  fs::remove_all(dir);
}

}  // namespace
