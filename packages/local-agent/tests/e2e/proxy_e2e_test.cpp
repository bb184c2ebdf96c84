// The forwarding proxy through the real binary, against a scripted target
// that records exactly what arrives.
#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "agent_suite.hpp"
#include "gzip_text.hpp"
#include "raw_http.hpp"
#include "target_server.hpp"
#include "timing.hpp"

namespace {

using namespace std::chrono_literals;

qvtest::Scripted reply(std::string bytes) {
  qvtest::Scripted s;
  s.bytes = std::move(bytes);
  return s;
}

class Proxy : public qvtest::AgentSuite<Proxy> {
 protected:
  static std::optional<qvtest::Reply> post(const std::string& json, const std::string& method = "POST",
                                           std::chrono::milliseconds wait = 10s) {
    return AgentSuite::post(json, wait, method);
  }
  static std::string base(const qvtest::TargetServer& t, const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(t.port());
  }
};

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

// Guards a reply long enough to be written in pieces: every escape and
// character intact across the cuts, the members after the body in place.
TEST_F(Proxy, HandsBackALongBodyWhole) {
  std::string body, want;
  for (int i = 0; i < 40000; ++i) {
    body += "line \xc3\xa9<\xe2\x80\xa8\xff\n";
    want += "line \xc3\xa9\\u003c\\u2028\\ufffd\\n";
  }
  qvtest::TargetServer target([&](const qvtest::Arrived&) {
    return reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  auto r = post("{\"url\":\"" + base(target) + "/long\",\"headers\":{\"Accept-Encoding\":\"identity\"}}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
  ASSERT_EQ(r->body.substr(0, 9), "{\"body\":\"");
  EXPECT_EQ(r->body.substr(9, want.size()), want);
  std::string rest = r->body.substr(9 + want.size());
  EXPECT_EQ(rest.substr(0, 15), "\",\"durationMs\":") << rest.substr(0, 100);
  EXPECT_NE(rest.find(",\"sizeBytes\":" + std::to_string(body.size()) + ",\"statusCode\":200,\"statusText\":\"200 OK\"}\n"),
            std::string::npos)
      << rest;
}

// A posted body of 80 MB is read well within the 15-second read limit: the
// reading is linear in its size.
TEST_F(Proxy, ReadsALargePostedBody) {
  std::string json = "{\"url\":\"http://a b/\",\"body\":\"" + std::string(80u << 20, 'x') + "\"}";
  auto r = post(json, "POST", 30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body.substr(0, 33), "Failed to create target request: ") << r->body;
}

// Guards the bound on a posted body (256 MiB): a stated length past it is
// answered at once, before any of the body is sent (no 100 Continue), and a
// chunked body as soon as it grows past it; each a 413 JSON reply with the
// cross-origin headers that names the bound, and the connection ends.
TEST_F(Proxy, RefusesAPostedBodyPastTheBound) {
  const std::string bound = "268435456";
  const std::string head = "POST /api/proxy HTTP/1.1\r\nHost: x\r\nOrigin: https://quorvik.app\r\nX-QV-Token: " +
                           qvtest::kToken + "\r\n";
  auto refused = [&](const std::optional<qvtest::Reply>& r) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413) << r->raw;
    EXPECT_EQ(r->body, "{\"error\":\"the request body exceeds the bound of " + bound + " bytes\"}\n");
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "https://quorvik.app");
    EXPECT_EQ(r->header("Connection"), "close");
  };
  {
    qvtest::Connection c(agent_->port);
    c.send(head + "Content-Length: 268435457\r\nExpect: 100-continue\r\n\r\n");
    refused(c.readReply());
    EXPECT_TRUE(c.waitClosed(2s));
  }
  // Under Wine a socket takes about 17 MB/s, and the sanitized build on a
  // busy machine reads little faster: too slow for a body past the bound
  // within the 15-second read limit. The growing body is counted by the same
  // portable reader everywhere, and is tested here with the shipped build.
  if (qvtest::timeScale() == 1) {
    qvtest::Connection c(agent_->port);
    c.send(head + "Transfer-Encoding: chunked\r\n\r\n");
    c.send("9\r\n{\"body\":\"\r\n");
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) gone = !c.send(chunk);
    refused(c.readReply());
    EXPECT_TRUE(c.waitClosed(2s));
  }
  auto health = qvtest::exchange(agent_->port, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// Guards a large upload, text and base64: it arrives whole and exact.
TEST_F(Proxy, ForwardsLargeUploadsWhole) {
  qvtest::TargetServer target([](const qvtest::Arrived&) { return reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  std::string bytes;
  bytes.reserve(50u << 20);
  for (std::size_t i = 0; bytes.size() < (50u << 20); ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
  const std::string text(40u << 20, 'y');
  struct Case {
    std::string members, expected;
  };
  const std::vector<Case> cases = {{",\"body\":\"" + text + "\"", text},
                                   {",\"body\":\"" + qvtest::base64(bytes) + "\",\"bodyEncoding\":\"base64\"", bytes}};
  for (auto& c : cases) {
    auto r = post("{\"url\":\"" + base(target) + "/up\",\"method\":\"PUT\"" + c.members + "}", "POST", 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body.substr(0, 200);
    auto arrived = target.arrived();
    ASSERT_FALSE(arrived.empty());
    EXPECT_EQ(arrived.back().body.size(), c.expected.size());
    EXPECT_TRUE(arrived.back().body == c.expected);
  }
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

TEST_F(Proxy, DecompressesWhatItAskedToBeCompressed) {
  const std::string packed = qvtest::gzipped("plain text");
  qvtest::TargetServer target([&](const qvtest::Arrived&) {
    return reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) +
                 "\r\n\r\n" + packed);
  });
  auto r = post("{\"url\":\"" + base(target) + "/\"}");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"body\":\"plain text\",\"durationMs\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"headers\":{},\"sizeBytes\":10,"), std::string::npos) << r->body;

  r = post("{\"url\":\"" + base(target) + "/\",\"headers\":{\"Accept-Encoding\":\"gzip\"}}");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"Content-Encoding\":\"gzip\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"sizeBytes\":" + std::to_string(packed.size()) + ","), std::string::npos) << r->body;

  r = post("{\"url\":\"" + base(target) + "/\",\"method\":\"HEAD\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(target.arrived().back().head.find("Accept-Encoding"), std::string::npos);
  EXPECT_NE(r->body.find("\"body\":\"\""), std::string::npos) << r->body;
}

// Without libcurl the hops that need it fail with the reason; the agent and
// its other hops go on.
TEST(ProxyWithoutLibcurl, FailsTheHopNotTheAgent) {
  qvtest::SpawnOptions options;
  options.preload = QV_FAILING_CURL_PATH;
  auto agent = qvtest::startAgent({}, {}, options);
  auto post = [&](const std::string& json) {
    return qvtest::exchange(agent.port, "POST /api/proxy HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-Token: " + qvtest::kToken +
                                            "\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json);
  };
  qvtest::TargetServer target([](const qvtest::Arrived&) { return reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  for (int i = 0; i < 2; ++i) {
    auto https = post("{\"url\":\"https://127.0.0.1:" + std::to_string(target.port()) + "/\"}");
    ASSERT_TRUE(https);
    EXPECT_EQ(https->status, 502);
    EXPECT_NE(https->body.find("cannot load libcurl.so.4"), std::string::npos) << https->body;
  }
  auto direct = post("{\"url\":\"http://127.0.0.1:" + std::to_string(target.port()) + "/\"}");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 200);
  EXPECT_NE(direct->body.find("\"body\":\"ok\""), std::string::npos) << direct->body;
}

// Guards the system's error texts: in a French session they reach the page
// as UTF-8 in the system's words (Windows: not in the ANSI code page, each
// letter past ASCII a replacement character), through either client.
TEST(ProxyErrorTexts, AreUtf8InTheSystemsLanguage) {
  auto agent = qvtest::startAgent({{"LANG", "fr_FR.UTF-8"}, {"LC_ALL", "fr_FR.UTF-8"}});
  auto post = [&](const std::string& url) {
    std::string json = "{\"url\":\"" + url + "\"}";
    return qvtest::exchange(agent.port, qvtest::proxyPost(json));
  };
  const std::string closed = "127.0.0.1:" + std::to_string(qvtest::freePort());
  for (const std::string& url : {"http://" + closed + "/", "https://" + closed + "/", std::string("http://nowhere.invalid/"),
                                std::string("https://nowhere.invalid/")}) {
    auto r = post(url);
    ASSERT_TRUE(r) << url;
    EXPECT_EQ(r->status, 502) << url;
    EXPECT_EQ(r->body.find("\\ufffd"), std::string::npos) << r->body;
  }
  auto refused = post("http://" + closed + "/");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->body.find(qvtest::expectedText("QV_EXPECT_REFUSED_IN_FRENCH", "Connection refused")),
            std::string::npos)
      << refused->body;
}

TEST(ProxyThroughAProxy, UsesTheProxyVariablesButNeverForLoopback) {
  qvtest::TargetServer forward([](const qvtest::Arrived&) {
    return reply("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nproxied!");
  });
  qvtest::TargetServer direct([](const qvtest::Arrived&) {
    return reply("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
  });
  auto agent = qvtest::startAgent({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(forward.port())},
                                   {"NO_PROXY", "skip.invalid"}});
  auto post = [&](const std::string& url) {
    std::string json = "{\"url\":\"" + url + "\"}";
    return qvtest::exchange(agent.port, qvtest::proxyPost(json));
  };
  // A name only the proxy knows: the agent must not look it up itself.
  auto r = post("http://only-the-proxy-knows.invalid/x?y=1");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"body\":\"proxied!\""), std::string::npos) << r->body;
  ASSERT_EQ(forward.arrived().size(), 1u);
  EXPECT_EQ(forward.arrived()[0].head.substr(0, forward.arrived()[0].head.find("\r\n")),
            "GET http://only-the-proxy-knows.invalid/x?y=1 HTTP/1.1");

  r = post("http://127.0.0.1:" + std::to_string(direct.port()) + "/");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"body\":\"direct\""), std::string::npos) << r->body;
  EXPECT_EQ(forward.arrived().size(), 1u);

  r = post("http://skip.invalid/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502) << "NO_PROXY sends it directly, and the name does not resolve";
  EXPECT_EQ(forward.arrived().size(), 1u);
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

namespace {

// Slow: each waits out the 30-second limit once. The limit's timer fires no
// earlier than the limit, so the reply's duration (counted from the same
// start, in whole milliseconds) is at least 30 s to the millisecond; later
// by as long as a busy machine keeps the agent from running.
TEST_F(Proxy, LimitRunsOutWhileAwaitingHeaders) {
  qvtest::TargetServer silent([](const qvtest::Arrived&) {
    qvtest::Scripted s;
    s.delay = 40s;
    return s;
  });
  auto r = post("{\"url\":\"" + base(silent) + "/\"}", "POST", 40s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_NE(r->body.find("time limit exceeded while awaiting headers"), std::string::npos) << r->body;
  auto at = r->body.find("\"durationMs\":");
  ASSERT_NE(at, std::string::npos);
  long ms = std::stol(r->body.substr(at + 13));
  EXPECT_GE(ms, 29999);
  EXPECT_LE(ms, 30000 + qvtest::limitLateness().count());
}

TEST_F(Proxy, LimitCutsASlowBodyAndSaysSo) {
  qvtest::TargetServer slow([](const qvtest::Arrived&) {
    qvtest::Scripted s = reply("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nstart");
    s.slowBytes = std::string(995, 'x');
    s.slowGap = 100ms;
    return s;
  });
  auto r = post("{\"url\":\"" + base(slow) + "/\"}", "POST", 40s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"body\":\"startxxx"), std::string::npos) << r->body.substr(0, 200);
  EXPECT_NE(r->body.find("\"bodyError\":"), std::string::npos);
  auto at = r->body.find("\"durationMs\":");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(std::stol(r->body.substr(at + 13)), 5000);
}

}  // namespace
