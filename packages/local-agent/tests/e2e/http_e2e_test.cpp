// The agent's HTTP behaviour on the wire: the health reply, the router's own
// replies, protocol limits and keep-alive.
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <unistd.h>

#include "agent_process.hpp"
#include "agent_suite.hpp"
#include "process_usage.hpp"
#include "raw_http.hpp"
#include "timing.hpp"

namespace {

using namespace std::chrono_literals;

class Http : public qvtest::AgentSuite<Http> {
 protected:
  static std::optional<qvtest::Reply> ask(const std::string& request, bool head = false) {
    return qvtest::exchange(port(), request, head);
  }
};

std::string req(const std::string& method, const std::string& target, const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

const std::regex kHealthBody(R"(^\{"agent":"quorvik-agent","arch":"amd64","os":")" +
                              qvtest::expectedText("QV_EXPECT_OS", "linux") +
                              R"(","status":"running","timestamp":(\d+),"version":"1\.0\.0"\}\n$)");

TEST_F(Http, HealthAnswersEveryMethodButOptions) {
  std::size_t bodySize = 0;
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "options"}) {
    auto r = ask(req(method, "/api/health?x=1", "Content-Length: 3\r\n") + "abc");
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK") << method;
    EXPECT_EQ(r->header("Content-Type"), "application/json") << method;
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size())) << method;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r->body, m, kHealthBody)) << r->body;
    bodySize = r->body.size();
    auto stamp = std::stoll(m[1]);
    EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(std::time(nullptr)), 5.0);
    EXPECT_EQ(r->header("Access-Control-Allow-Private-Network"), "true") << method;
  }
  auto head = ask(req("HEAD", "/api/health"), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length the GET's body had: 114 bytes on Linux.
  EXPECT_EQ(head->header("Content-Length"), std::to_string(bodySize));
  EXPECT_EQ(head->raw.substr(head->raw.size() - 4), "\r\n\r\n");
  EXPECT_TRUE(head->header("Access-Control-Allow-Origin"));
}

TEST_F(Http, EncodedLettersReachTheRoute) {
  auto r = ask(req("GET", "/api/%68ealth"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(std::regex_match(r->body, kHealthBody));
}

// Guards the router's own replies: exact bytes and no cross-origin headers.
TEST_F(Http, NotFoundReplies) {
  for (std::string target : {"/api/health/", "/API/HEALTH", "/api%2Fhealth", "/", "/api/proxyx"}) {
    for (std::string method : {"GET", "OPTIONS"}) {
      auto r = ask(req(method, target, "Origin: https://quorvik.app\r\n"));
      ASSERT_TRUE(r) << target;
      EXPECT_EQ(r->status, 404) << method << " " << target;
      EXPECT_EQ(r->body, "404 page not found\n");
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r->header("Content-Length"), "19");
      EXPECT_FALSE(r->hasHeaderPrefix("Access-Control-")) << target;
    }
  }
}

TEST_F(Http, RedirectsToTheCleanedPath) {
  struct Case {
    std::string method, target, location;
  };
  const std::vector<Case> cases = {
      {"GET", "/api//health", "/api/health"},
      {"POST", "/api/./proxy?x=1", "/api/proxy?x=1"},
      {"DELETE", "/api/x/../health", "/api/health"},
      {"HEAD", "/nowhere/../../a?", "/a"},
      {"GET", "/a/./b?q=<\"'&>", "/a/b?q=<\"'&>"},
      {"OPTIONS", "/api/health/.", "/api/health"},
      {"GET", "http://example.com/api//health?y=2", "/api/health?y=2"},
  };
  for (auto& c : cases) {
    bool head = c.method == "HEAD";
    auto r = ask(req(c.method, c.target, "Origin: https://quorvik.app\r\n"), head);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->statusLine, "HTTP/1.1 307 Temporary Redirect") << c.target;
    EXPECT_EQ(r->header("Location"), c.location) << c.target;
    EXPECT_FALSE(r->hasHeaderPrefix("Access-Control-")) << c.target;
    if (c.method == "GET" || head)
      EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8") << c.target;
    else
      EXPECT_FALSE(r->header("Content-Type")) << c.target;
    if (c.method == "GET") {
      std::string escaped = std::regex_replace(
          std::regex_replace(std::regex_replace(std::regex_replace(std::regex_replace(c.location, std::regex("&"), "&amp;"),
                                                                   std::regex("<"), "&lt;"),
                                                std::regex(">"), "&gt;"),
                             std::regex("\""), "&#34;"),
          std::regex("'"), "&#39;");
      EXPECT_EQ(r->body, "<a href=\"" + escaped + "\">Temporary Redirect</a>.\n\n") << c.target;
    } else if (!head) {
      EXPECT_EQ(r->body, "") << c.target;
    }
  }
}

TEST_F(Http, LongReplyIsChunkedForHttp11AndClosedFor10) {
  std::string query(3000, 'q');
  auto r = ask(req("GET", "/api//health?" + query));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_TRUE(r->chunked);
  EXPECT_FALSE(r->header("Content-Length"));
  EXPECT_NE(r->body.find(query), std::string::npos);

  qvtest::Connection c(port());
  c.send("GET /api//health?" + query + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r10 = c.readReply();
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->statusLine, "HTTP/1.0 307 Temporary Redirect");
  EXPECT_FALSE(r10->header("Content-Length"));
  EXPECT_FALSE(r10->header("Transfer-Encoding"));
  EXPECT_NE(r10->body.find(query), std::string::npos);
}

TEST_F(Http, StarTarget) {
  auto r = ask("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->header("Content-Length"), "0");
  EXPECT_FALSE(r->hasHeaderPrefix("Access-Control-"));

  qvtest::Connection c(port());
  c.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->hasHeaderPrefix("Access-Control-"));
  EXPECT_TRUE(c.waitClosed(2000ms));

  r = ask("GET * HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_FALSE(r->header("Connection"));
}

// Guards the replies to requests the server cannot take: exact status lines,
// bodies, and the close; the agent keeps serving afterwards.
TEST_F(Http, RefusesWhatItCannotParse) {
  const std::string cannedHeaders = "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  struct Case {
    std::string what, request, statusLine, body;
  };
  const std::vector<Case> cases = {
      {"HTTP/2 version", "GET /api/health HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version",
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"HTTP/0.9 version", "GET /api/health HTTP/0.9\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version",
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      {"bad escape in path", "GET /api/%zzhealth HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      {"relative target", "GET api/health HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      {"no Host in 1.1", "GET /api/health HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header",
       "400 Bad Request: missing required Host header"},
      {"two Hosts", "GET /api/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: too many Host headers", "400 Bad Request: too many Host headers"},
      {"malformed Host", "GET /api/health HTTP/1.1\r\nHost: a b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header"},
      {"unknown transfer coding", "POST /api/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
      {"length and chunks at once",
       "POST /api/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"negative length", "POST /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
  };
  for (auto& c : cases) {
    qvtest::Connection conn(port());
    conn.send(c.request);
    std::string all = conn.readUntilClose(5000ms);
    EXPECT_EQ(all.substr(0, all.find("\r\n")), c.statusLine) << c.what;
    EXPECT_NE(all.find("\r\n" + cannedHeaders), std::string::npos) << c.what << ": " << all;
    ASSERT_NE(all.find("\r\n\r\n"), std::string::npos) << c.what;
    EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), c.body) << c.what;
  }
  auto ok = ask(req("GET", "/api/health"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(Http, LaterHttp1MinorVersionIsServed) {
  auto r = ask("GET /api/health HTTP/1.2\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
}

TEST_F(Http, Http2PrefaceGets400) {
  qvtest::Connection conn(port());
  conn.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  auto r = conn.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(conn.waitClosed(2000ms));
}

TEST_F(Http, HeaderSizeLimit) {
  const std::size_t limit = 1048576 + 4096;
  std::string start = "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  // Just inside the limit: served.
  std::string inside = start + std::string(limit - start.size() - 4 - 64, 'p') + "\r\n\r\n";
  auto r = ask(inside);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Beyond it: 431 and the close.
  qvtest::Connection conn(port());
  conn.send(start + std::string(limit + 10, 'p') + "\r\n\r\n");
  std::string all = conn.readUntilClose(5000ms);
  EXPECT_EQ(all.substr(0, all.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_NE(all.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), "431 Request Header Fields Too Large");
}

TEST_F(Http, Http10ClosesUnlessAskedToKeepAlive) {
  qvtest::Connection once(port());
  once.send("GET /api/health HTTP/1.0\r\n\r\n");
  auto r = once.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
  EXPECT_FALSE(r->header("Connection"));
  EXPECT_TRUE(once.waitClosed(2000ms));

  qvtest::Connection kept(port());
  for (int i = 0; i < 2; ++i) {
    kept.send("GET /api/health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    r = kept.readReply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->header("Connection"), "keep-alive");
  }
}

TEST_F(Http, KeepAliveServesInOrderAndHonoursClose) {
  qvtest::Connection c(port());
  // Pipelined: the replies come back in order.
  c.send(req("GET", "/api/health") + req("GET", "/nope") + req("GET", "/api/health", "Connection: close\r\n"));
  auto a = c.readReply();
  auto b = c.readReply();
  auto d = c.readReply();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(b->status, 404);
  EXPECT_EQ(d->status, 200);
  EXPECT_EQ(d->header("Connection"), "close");
  EXPECT_TRUE(c.waitClosed(2000ms));
}

TEST_F(Http, EmptyHeaderValuesAreKept) {
  auto r = ask(req("GET", "/api/health", "Origin:\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "");
  EXPECT_NE(r->raw.find("\r\nAccess-Control-Allow-Origin: \r\n"), std::string::npos);
}

TEST_F(Http, IdleKeptAliveConnectionClosesAfter15Seconds) {
  qvtest::Connection c(port());
  c.send(req("GET", "/api/health"));
  ASSERT_TRUE(c.readReply());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.waitClosed(15s + 2 * qvtest::limitLateness()));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GT(waited, 14s);
  EXPECT_LT(waited, 15s + qvtest::limitLateness());
}

TEST_F(Http, LateRequestHeaderClosesWithoutReplyAfter15Seconds) {
  qvtest::Connection c(port());
  auto start = std::chrono::steady_clock::now();
  c.send("GET /api/health HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(c.readUntilClose(15s + 2 * qvtest::limitLateness()), "");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GT(waited, 14s);
  EXPECT_LT(waited, 15s + qvtest::limitLateness());
}

TEST_F(Http, ConnectionsCutHalfwayDoNotStopTheAgent) {
  for (int i = 0; i < 20; ++i) {
    qvtest::Connection c(port());
    c.send(i % 2 ? "GET /api/hea" : "POST /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  }
  auto r = ask(req("GET", "/api/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The threads poll briefly after an event, then sleep: between requests the
// agent uses no processor time.
TEST_F(Http, IdleAgentSleeps) {
  ASSERT_TRUE(ask(req("GET", "/api/health")));
  std::this_thread::sleep_for(100ms);
  pid_t pid = agent_->process->pid();
  long before = qvtest::processorMs(pid);
  std::this_thread::sleep_for(1s);
  EXPECT_LE(qvtest::processorMs(pid) - before, 50);  // a thread that never slept would use about 1000
}

}  // namespace
