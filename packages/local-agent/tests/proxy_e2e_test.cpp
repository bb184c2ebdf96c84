// The forwarding proxy through the real binary, against a scripted target
// that records exactly what arrives.
#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "raw_http.hpp"
#include "target_server.hpp"

namespace {

using namespace std::chrono_literals;

qvtest::Scripted reply(std::string bytes) {
  qvtest::Scripted s;
  s.bytes = std::move(bytes);
  return s;
}

class Proxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent_ = new qvtest::RunningAgent(qvtest::startAgent()); }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  static std::optional<qvtest::Reply> post(const std::string& json, const std::string& method = "POST") {
    return qvtest::exchange(agent_->port, method + " /api/proxy HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-Token: " +
                                              qvtest::kToken + "\r\nContent-Length: " + std::to_string(json.size()) +
                                              "\r\n\r\n" + json);
  }
  static std::string base(const qvtest::TargetServer& t, const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(t.port());
  }
  static qvtest::RunningAgent* agent_;
};
qvtest::RunningAgent* Proxy::agent_ = nullptr;

TEST_F(Proxy, SendsOnlyTheEntriesAndTheLength) {
  qvtest::TargetServer target([](const qvtest::Arrived&) { return reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
  std::string host = "Host: 127.0.0.1:" + std::to_string(target.port()) + "\r\n";
  auto r = post("{\"url\":\"" + base(target) + "/a b?q=1\",\"method\":\"post\",\"body\":\"hello\",\"headers\":{"
                "\"x-api-key\":\"k\",\"host\":\"evil\",\"content-length\":\"99\",\"transfer-encoding\":\"chunked\","
                "\"content-type\":\"text/plain\"}}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto got = target.arrived();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].head, "POST /a%20b?q=1 HTTP/1.1\r\n" + host +
                             "User-Agent: quorvik-agent/1.0.0\r\nContent-Type: text/plain\r\nX-Api-Key: k\r\n"
                             "Accept-Encoding: gzip\r\nContent-Length: 5\r\n");
  EXPECT_EQ(got[0].body, "hello");

  r = post("{\"url\":\"" + base(target) + "/\",\"headers\":{\"User-Agent\":\"\",\"Accept-Encoding\":\"br\"}}");
  ASSERT_TRUE(r);
  got = target.arrived();
  EXPECT_EQ(got.back().head, "GET / HTTP/1.1\r\n" + host + "Accept-Encoding: br\r\n");

  r = post("{\"url\":\"" + base(target) + "/\",\"method\":\"PUT\"}");
  ASSERT_TRUE(r);
  EXPECT_NE(target.arrived().back().head.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST_F(Proxy, HandsBackWhatTheTargetAnswered) {
  qvtest::TargetServer target([](const qvtest::Arrived&) {
    return reply("HTTP/1.1 404 Not Found\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nx-custom: v\r\nContent-Length: 4\r\n\r\n"
                 "x\xffy<");
  });
  auto r = post("{\"url\":\"" + base(target) + "/missing\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_NE(r->body.find("\"body\":\"x\\ufffdy\\u003c\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"headers\":{\"Content-Length\":\"4\",\"Set-Cookie\":\"a=1, b=2\",\"X-Custom\":\"v\"}"),
            std::string::npos)
      << r->body;
  EXPECT_NE(r->body.find("\"sizeBytes\":4,\"statusCode\":404,\"statusText\":\"404 Not Found\"}\n"), std::string::npos)
      << r->body;
  EXPECT_EQ(r->body.find("bodyError"), std::string::npos);
}

// Guards the redirect rules: method and body after 302 and 307, the entries
// dropped on another host, Referer, and the limit with its error.
TEST_F(Proxy, FollowsRedirectsHopByHop) {
  std::string self;
  qvtest::TargetServer target([&](const qvtest::Arrived& a) {
    std::string line = a.head.substr(0, a.head.find("\r\n"));
    if (line.find(" /302 ") != std::string::npos) return reply("HTTP/1.1 302 Found\r\nLocation: /end\r\nContent-Length: 0\r\n\r\n");
    if (line.find(" /307 ") != std::string::npos) return reply("HTTP/1.1 307 Temporary Redirect\r\nLocation: /end\r\nContent-Length: 0\r\n\r\n");
    if (line.find(" /away ") != std::string::npos)
      return reply("HTTP/1.1 301 Moved\r\nLocation: " + self + "/end\r\nContent-Length: 0\r\n\r\n");
    if (line.find(" /chain/") != std::string::npos) {
      int n = std::stoi(line.substr(line.find("/chain/") + 7));
      if (n > 0)
        return reply("HTTP/1.1 302 Found\r\nLocation: /chain/" + std::to_string(n - 1) + "\r\nContent-Length: 0\r\n\r\n");
    }
    return reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
  });
  self = base(target, "localhost");

  auto r = post("{\"url\":\"" + base(target) + "/302\",\"method\":\"POST\",\"body\":\"b\",\"headers\":{\"Content-Type\":\"text/plain\"}}");
  ASSERT_TRUE(r);
  auto got = target.arrived();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].head.substr(0, 18), "GET /end HTTP/1.1\r");
  EXPECT_EQ(got[1].head.find("Content-Type"), std::string::npos);
  EXPECT_EQ(got[1].body, "");
  EXPECT_NE(got[1].head.find("Referer: " + base(target) + "/302\r\n"), std::string::npos) << got[1].head;

  r = post("{\"url\":\"" + base(target) + "/307\",\"method\":\"POST\",\"body\":\"again\"}");
  got = target.arrived();
  EXPECT_EQ(got.back().head.substr(0, 19), "POST /end HTTP/1.1\r");
  EXPECT_EQ(got.back().body, "again");

  r = post("{\"url\":\"" + base(target) + "/away\",\"headers\":{\"Authorization\":\"secret\",\"Cookie\":\"c=1\",\"X-Keep\":\"1\"}}");
  got = target.arrived();
  EXPECT_EQ(got.back().head.find("Authorization"), std::string::npos) << got.back().head;
  EXPECT_EQ(got.back().head.find("Cookie"), std::string::npos);
  EXPECT_NE(got.back().head.find("X-Keep: 1"), std::string::npos);

  r = post("{\"url\":\"" + base(target) + "/chain/9\"}");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"body\":\"done\""), std::string::npos) << r->body;
  r = post("{\"url\":\"" + base(target) + "/chain/10\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_NE(r->body.find("\"error\":\"Get \\\"/chain/0\\\": stopped after 10 redirects\""), std::string::npos)
      << r->body;
}

TEST_F(Proxy, RefusesWhatItCannotSend) {
  struct Case {
    std::string method, json;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "{}", 405, "Method Not Allowed\n"},
      {"post", "{}", 405, "Method Not Allowed\n"},  // the method test is exact
      {"POST", "", 400, "Invalid JSON payload: EOF\n"},
      {"POST", "{\"url\":", 400, "Invalid JSON payload: unexpected EOF\n"},
      {"POST", "{\"url\":5}", 400,
       "Invalid JSON payload: json: cannot unmarshal number into struct field ProxyRequest.url of type string\n"},
      {"POST", "{\"url\":\"http://x/\",\"method\":\"GE T\"}", 400,
       "Failed to create target request: invalid method \"GE T\"\n"},
      {"POST", "{\"url\":\"http://a b/\"}", 400,
       "Failed to create target request: parse \"http://a b/\": invalid character \" \" in host name\n"},
      {"POST", "null", 502, ""},
  };
  for (auto& c : cases) {
    auto r = post(c.json, c.method);
    ASSERT_TRUE(r) << c.json;
    EXPECT_EQ(r->status, c.status) << c.json;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.json;
    }
  }
  auto none = post("{}");
  ASSERT_TRUE(none);
  EXPECT_NE(none->body.find("\"error\":\"Get \\\"\\\": unsupported protocol scheme \\\"\\\"\",\"targetURL\":\"\""),
            std::string::npos)
      << none->body;

  qvtest::TargetServer target([](const qvtest::Arrived&) { return reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
  auto bad = post("{\"url\":\"" + base(target) + "/\",\"headers\":{\"X-Bad\":\"a\\r\\nInjected: 1\"}}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 502);
  EXPECT_NE(bad->body.find("invalid header field value for \\\"X-Bad\\\""), std::string::npos) << bad->body;
  EXPECT_TRUE(target.arrived().empty()) << "nothing reaches the target";

  auto password = post("{\"url\":\"http://user:pw@127.0.0.1:" + std::to_string(qvtest::freePort()) + "/\"}");
  ASSERT_TRUE(password);
  // The error text hides the password; "targetURL" is the page's own text, as posted.
  std::string errorMember = password->body.substr(0, password->body.find("\"targetURL\""));
  EXPECT_NE(errorMember.find("http://user:***@127.0.0.1"), std::string::npos) << password->body;
  EXPECT_EQ(errorMember.find(":pw@"), std::string::npos) << password->body;
}

}  // namespace
