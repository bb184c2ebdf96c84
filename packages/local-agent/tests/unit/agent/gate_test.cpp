// The browser gate, handler by handler: the token check and the cross-origin
// wrapper around a recording endpoint.
#include <gtest/gtest.h>

#include "agent/agent_server.hpp"
#include "recording_reply.hpp"
#include "agent/site_settings.hpp"

namespace {

const std::string kToken = "5f0c1a9e8b7d6c5f4e3d2c1b0a998877";

struct Recorder {
  int calls = 0;
  qv::Handler handler() {
    return [this](qv::ReplyWriter& reply, qv::Request&) -> boost::asio::awaitable<void> {
      ++calls;
      co_await reply.write("endpoint");
    };
  }
};

qv::Request requestWith(std::vector<std::pair<std::string_view, std::string_view>> headers,
                        std::string_view method = "GET") {
  qv::Request r;
  r.method = method;
  r.target = r.path = "/api/proxy";
  r.headers = std::move(headers);
  return r;
}

// Guards which header supplies the token, the exact "Bearer " prefix, and that
// a non-empty X-QV-Token decides on its own.
TEST(AuthMiddleware, AdmitsOnlyTheRightToken) {
  auto server = qv::NewAgentServer(kToken, false);
  const std::string bearer = "Bearer " + kToken;
  const std::string upper = "5F0C1A9E8B7D6C5F4E3D2C1B0A998877";
  const std::string longer = kToken + "0";
  const std::string shorter = kToken.substr(1);
  const std::string twoBlanks = "Bearer  " + kToken;
  const std::string lowerBearer = "bearer " + kToken;
  const std::string capsBearer = "BEARER " + kToken;
  const std::string basic = "Basic " + kToken;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"right X-QV-Token", {{"X-QV-Token", kToken}}, true},
      {"header name in lower case", {{"x-qv-token", kToken}}, true},
      {"right Bearer", {{"Authorization", bearer}}, true},
      {"empty X-QV-Token, right Bearer", {{"X-QV-Token", ""}, {"Authorization", bearer}}, true},
      {"wrong X-QV-Token, right Bearer", {{"X-QV-Token", "nope"}, {"Authorization", bearer}}, false},
      {"no headers", {}, false},
      {"lower-case bearer", {{"Authorization", lowerBearer}}, false},
      {"upper-case BEARER", {{"Authorization", capsBearer}}, false},
      {"two blanks after Bearer", {{"Authorization", twoBlanks}}, false},
      {"Bearer alone", {{"Authorization", "Bearer"}}, false},
      {"another scheme", {{"Authorization", basic}}, false},
      {"token in other case", {{"X-QV-Token", upper}}, false},
      {"one character more", {{"X-QV-Token", longer}}, false},
      {"one character less", {{"X-QV-Token", shorter}}, false},
      {"first of two values wrong", {{"X-QV-Token", "nope"}, {"X-QV-Token", kToken}}, false},
      {"first of two values right", {{"X-QV-Token", kToken}, {"X-QV-Token", "nope"}}, true},
  };
  for (auto& c : cases) {
    Recorder next;
    auto handler = server->authMiddleware(next.handler());
    auto request = requestWith(c.headers);
    qvtest::RecordingReply reply;
    qvtest::runHandler(handler, reply, request);
    EXPECT_EQ(next.calls, c.admitted ? 1 : 0) << c.what;
    if (c.admitted) {
      EXPECT_EQ(reply.status, 200) << c.what;
      EXPECT_EQ(reply.body, "endpoint") << c.what;
      EXPECT_FALSE(reply.headers.has("Content-Type")) << c.what;
    } else {
      EXPECT_EQ(reply.status, 401) << c.what;
      EXPECT_EQ(reply.headers.get("Content-Type"), "application/json") << c.what;
      EXPECT_EQ(reply.body,
                "{\"error\":\"Unauthorized. Missing or invalid X-QV-Token header.\","
                "\"hint\":\"Pair this browser session using the token printed in your local-agent console.\"}\n")
          << c.what;
      EXPECT_EQ(reply.writes, 1) << c.what;
    }
  }
}

TEST(AuthMiddleware, ComparesWholeTexts) {
  EXPECT_TRUE(qv::constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(qv::constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(qv::constantTimeEquals("abc", "ab"));
  EXPECT_FALSE(qv::constantTimeEquals("", "a"));
  EXPECT_TRUE(qv::constantTimeEquals(std::string("a\0b", 3), std::string("a\0b", 3)));
}

TEST(CorsMiddleware, AnswersPreflightWithoutTheNextHandler) {
  auto server = qv::NewAgentServer(kToken, false);
  for (std::string_view method : {"OPTIONS", "options", "GET"}) {
    Recorder next;
    auto handler = server->corsMiddleware(next.handler());
    auto request = requestWith({{"Origin", "https://evil.example"}}, method);
    qvtest::RecordingReply reply;
    reply.headers.set("access-control-allow-origin", "stale");
    qvtest::runHandler(handler, reply, request);
    bool preflight = method == "OPTIONS";
    EXPECT_EQ(next.calls, preflight ? 0 : 1) << method;
    EXPECT_EQ(reply.status, preflight ? 204 : 200) << method;
    EXPECT_EQ(reply.body, preflight ? "" : "endpoint") << method;
    const std::vector<qv::HeaderMap::Field> want = {
        {"access-control-allow-origin", std::string(qv::primarySiteOrigin)},
        {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type, X-QV-Token, Authorization, Access-Control-Request-Private-Network"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Private-Network", "true"},
    };
    auto got = reply.headers.fields();
    EXPECT_EQ(std::vector<qv::HeaderMap::Field>(got.begin(), got.end()), want) << method;
  }
}

}  // namespace
