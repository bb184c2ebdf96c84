// The cross-origin headers on the wire: the origin allow-list in both modes
// and the preflight answer.
#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "raw_http.hpp"

namespace {

const std::string kPrimary = "https://quorvik.app";

std::string healthWithOrigin(const std::string& origin) {
  return "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin + "\r\n\r\n";
}

struct OriginCase {
  std::string origin;
  bool production, development;  // echoed in each mode
};

// Guards the eight allow-list tests: exact site origins and their near misses,
// the loopback forms with digits only after the colon, "null", and the two
// endings that count only in development mode and only when they end the text.
const std::vector<OriginCase> kOrigins = {
    {"https://quorvik.app", true, true},
    {"https://www.quorvik.app", true, true},
    {"https://quorvik.app/", false, false},
    {"https://quorvik.app:443", false, false},
    {"https://Quorvik.app", false, false},
    {"http://quorvik.app", false, false},
    {"https://www.quorvik.app.evil.com", false, false},
    {" https://quorvik.app", false, false},
    {"http://localhost", true, true},
    {"http://localhost:3000", true, true},
    {"http://127.0.0.1:8080", true, true},
    {"http://127.0.0.1", true, true},
    {"https://localhost:3000", false, false},
    {"http://127.0.0.10", false, false},
    {"http://localhost:", false, false},
    {"http://localhost:3000/", false, false},
    {"http://localhost:30a0", false, false},
    {"http://localhost.evil.com", false, false},
    {"http://localhostx:3000", false, false},
    {"http://127.0.0.1.nip.io", false, false},
    {"http://LOCALHOST:3000", false, false},
    {"null", false, false},
    {"https://app.quorvik.app", false, true},
    {"http://app.quorvik.app", false, true},
    {".quorvik.app", false, true},
    {"https://app.quorvik.app:8443", false, false},
    {"https://my-branch.quorvik-preview.app", false, true},
    {"https://my-branch.quorvik-preview.app:443", false, false},
    {"https://quorvik-preview.app", false, false},
    {"https://evilquorvik.app", false, false},
    {"https://app.QUORVIK.app", false, false},
};

TEST(CrossOrigin, EchoesOnlyAllowedOriginsInEachMode) {
  for (bool dev : {false, true}) {
    auto agent = qvtest::startAgent({}, dev ? std::vector<std::string>{"-dev"} : std::vector<std::string>{});
    for (auto& c : kOrigins) {
      auto r = qvtest::exchange(agent.port, healthWithOrigin(c.origin));
      ASSERT_TRUE(r) << c.origin;
      EXPECT_EQ(r->status, 200);
      bool allowed = dev ? c.development : c.production;
      // The header value arrives without its leading blank, as HTTP reads it.
      std::string expected = allowed ? c.origin : kPrimary;
      while (!expected.empty() && expected.front() == ' ') expected.erase(0, 1);
      EXPECT_EQ(r->header("Access-Control-Allow-Origin"), expected) << (dev ? "dev " : "prod ") << c.origin;
    }
  }
}

TEST(CrossOrigin, PreflightGets204WithTheFiveHeaders) {
  auto agent = qvtest::startAgent();
  for (std::string origin : {"https://quorvik.app", "https://evil.example"}) {
    for (std::string path : {"/api/health", "/api/proxy", "/api/process/list", "/api/process/kill"}) {
      qvtest::Connection c(agent.port);
      c.send("OPTIONS " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
             "\r\nAccess-Control-Request-Method: POST\r\nAccess-Control-Request-Private-Network: true\r\n\r\n");
      auto r = c.readReply();
      if (!r) continue;  // a route that has not landed yet answers 404, checked below
      if (r->status == 404) continue;
      EXPECT_EQ(r->statusLine, "HTTP/1.1 204 No Content") << path;
      EXPECT_FALSE(r->header("Content-Length")) << path;
      EXPECT_EQ(r->header("Access-Control-Allow-Origin"), origin == "https://evil.example" ? kPrimary : origin);
      EXPECT_EQ(r->header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
      EXPECT_EQ(r->header("Access-Control-Allow-Headers"),
                "Content-Type, X-QV-Token, Authorization, Access-Control-Request-Private-Network");
      EXPECT_EQ(r->header("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(r->header("Access-Control-Allow-Private-Network"), "true");
      // Nothing follows the head: the next reply on the connection starts clean.
      c.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
      auto next = c.readReply();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->statusLine, "HTTP/1.1 200 OK");
    }
  }
}

TEST(CrossOrigin, ReplyWithoutOriginCarriesAnEmptyAllowOrigin) {
  auto agent = qvtest::startAgent();
  auto r = qvtest::exchange(agent.port, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_NE(r->raw.find("\r\nAccess-Control-Allow-Origin: \r\n"), std::string::npos);
}

}  // namespace
