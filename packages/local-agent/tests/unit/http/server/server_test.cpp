// The HTTP server's framing, body handling and deadlines, with handlers of the
// test's own and short time limits.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "failing_allocation.hpp"
#include "platform/http/page_watch.hpp"
#include "platform/http/socket_takeover.hpp"
#include "platform/http/server/http_server.hpp"
#include "raw_http.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> testHandler(qv::ReplyWriter& reply, qv::Request& req) {
  std::string path(req.path);
  if (path == "/echo-body") {
    std::string body;
    std::vector<char> buf(1000);
    qv::error_code ec;
    for (;;) {
      std::size_t n = co_await req.readBody(buf, ec);
      if (ec || n == 0) break;
      body.append(buf.data(), n);
    }
    reply.header().set("Content-Type", "text/plain");
    std::string answer;
    if (ec)
      answer = "error: " + ec.message();
    else
      answer = "read " + std::to_string(body.size());
    // The request's fields still stand once the body is read.
    if (auto tag = req.header("X-Tag"); !tag.empty()) answer += ", tag " + std::string(tag);
    co_await reply.write(answer);
  } else if (path == "/ignore-body") {
    co_await reply.write("ok");
  } else if (path == "/stream") {
    // query: pieces,size
    auto comma = req.query.find(',');
    int pieces = std::stoi(std::string(req.query.substr(0, comma)));
    std::size_t size = std::stoul(std::string(req.query.substr(comma + 1)));
    reply.header().set("Content-Type", "text/plain");
    for (int i = 0; i < pieces; ++i) {
      std::string piece(size, static_cast<char>('a' + i % 26));
      co_await reply.write(piece);
    }
  } else if (path == "/late-header") {
    reply.header().set("X-Early", "1");
    reply.writeHeader(201);
    reply.writeHeader(500);
    reply.header().set("X-Late", "1");
    co_await reply.write("created");
  } else if (path == "/no-content") {
    reply.writeHeader(204);
    co_await reply.write("dropped");
  } else if (path == "/slow" || path == "/slow-extended") {
    if (path == "/slow-extended") reply.extendWriteLimit(std::chrono::steady_clock::now() + 3500ms);
    asio::steady_timer t(co_await asio::this_coro::executor, 2500ms);
    co_await t.async_wait(asio::use_awaitable);
    co_await reply.write("late");
  } else if (path == "/throw") {
    // Fails at the point the query names, with the page's departure watched
    // meanwhile, as the proxy has it while it waits on the target.
    auto fail = [&]() -> asio::awaitable<int> {
      std::string_view at = req.query;
      if (at == "held") co_await reply.write("held back");
      if (at == "flushed") {
        co_await reply.write("sent");
        co_await reply.flush();
      }
      if (at == "body") co_await reply.write(std::string(5000, 'b'));
      if (at == "finish") {
        // The one large allocation of the reply's end: the head, which the
        // long field makes long.
        reply.header().set("X-Long", std::string(256 * 1024, 'v'));
        qvtest::failNextAllocationOfAtLeast(128 * 1024);
        co_return 0;
      }
      throw std::runtime_error("failed at " + std::string(at));
    };
    co_await qv::untilPageLeaves(req.page, fail());
  } else if (path == "/take") {
    // An upgrade's hand-over: the socket outlives the server's read limit
    // (a second here) and carries bytes of the handler's own.
    auto socket = req.takeover ? req.takeover->takeSocket() : std::nullopt;
    if (!socket) {
      co_await reply.write("not taken");
      co_return;
    }
    asio::co_spawn(
        socket->get_executor(),
        [](asio::ip::tcp::socket s) -> asio::awaitable<void> {
          co_await asio::async_write(s, asio::buffer(std::string_view("taken")), asio::use_awaitable);
          asio::steady_timer wait(s.get_executor(), 1500ms);
          co_await wait.async_wait(asio::use_awaitable);
          co_await asio::async_write(s, asio::buffer(std::string_view(", still mine")), asio::use_awaitable);
        }(std::move(*socket)),
        asio::detached);
  } else if (path == "/headers") {
    std::string out;
    for (auto& [n, v] : req.headers) out += std::string(n) + "=[" + std::string(v) + "]\n";
    co_await reply.write(out);
  }
}

int serverPort() {
  static int port = [] {
    int p = qvtest::freePort();
    std::thread([p] {
      qv::ServerSettings settings;
      settings.readTimeout = 1000ms;
      settings.writeTimeout = 2000ms;
      qv::listenAndServe("127.0.0.1", std::to_string(p), testHandler, settings);
    }).detach();
    for (int i = 0; i < 500; ++i) {
      qvtest::Connection probe(p);
      if (probe.connected()) break;
      std::this_thread::sleep_for(10ms);
    }
    return p;
  }();
  return port;
}

std::string get(const std::string& target, const std::string& version = "HTTP/1.1", const std::string& extra = "") {
  return "GET " + target + " " + version + "\r\nHost: x\r\n" + extra + "\r\n";
}

// Guards the framing choice: Content-Length for a short complete body,
// chunks beyond 2048 bytes for HTTP/1.1, the close for HTTP/1.0.
TEST(Server, FramesBodiesByLengthAndVersion) {
  struct Case {
    std::string query, version;
    bool chunked, lengthHeader, closes;
  };
  const std::vector<Case> cases = {
      {"1,2048", "HTTP/1.1", false, true, false},
      {"2,1024", "HTTP/1.1", false, true, false},
      {"1,2049", "HTTP/1.1", true, false, false},
      {"3,1000", "HTTP/1.1", true, false, false},
      {"1,100000", "HTTP/1.1", true, false, false},
      {"1,2048", "HTTP/1.0", false, true, true},
      {"1,5000", "HTTP/1.0", false, false, true},
      {"0,0", "HTTP/1.1", false, true, false},
  };
  for (auto& c : cases) {
    qvtest::Connection conn(serverPort());
    conn.send(get("/stream?" + c.query, c.version));
    auto r = conn.readReply();
    ASSERT_TRUE(r) << c.query << " " << c.version;
    auto comma = c.query.find(',');
    std::size_t total = std::stoul(c.query.substr(0, comma)) * std::stoul(c.query.substr(comma + 1));
    EXPECT_EQ(r->body.size(), total) << c.query;
    EXPECT_EQ(r->chunked, c.chunked) << c.query << " " << c.version;
    EXPECT_EQ(r->header("Content-Length").has_value(), c.lengthHeader) << c.query << " " << c.version;
    EXPECT_TRUE(r->header("Date").has_value());
    EXPECT_EQ(r->statusLine, c.version + " 200 OK");
    EXPECT_EQ(conn.waitClosed(c.closes ? 2000ms : 100ms), c.closes) << c.query << " " << c.version;
  }
}

// A handler that takes the socket has it to itself: no reply of the
// server's, no read limit; one with bytes past the head (a body, a pipelined
// request) is not handed over and the request is served as any other.
TEST(Server, AHandlerTakesTheSocketForAnUpgrade) {
  qvtest::Connection taken(serverPort());
  taken.send(get("/take"));
  EXPECT_EQ(taken.readUntilClose(5000ms), "taken, still mine");

  const std::vector<std::string> kept = {
      "POST /take HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
      get("/take") + get("/take"),
  };
  for (auto& request : kept) {
    qvtest::Connection conn(serverPort());
    conn.send(request);
    auto r = conn.readReply();
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->status, 200) << request;
    EXPECT_EQ(r->body, "not taken") << request;
  }
}

TEST(Server, HeadGetsHeadersWithoutBody) {
  qvtest::Connection conn(serverPort());
  conn.send("HEAD /stream?1,10 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = conn.readReply(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Length"), "10");
  conn.send("HEAD /stream?1,5000 HTTP/1.1\r\nHost: x\r\n\r\nGET /stream?1,3 HTTP/1.1\r\nHost: x\r\n\r\n");
  r = conn.readReply(true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->header("Content-Length"));
  EXPECT_FALSE(r->header("Transfer-Encoding"));
  r = conn.readReply();  // the connection goes on: nothing was sent for the HEAD body
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "aaa");
}

TEST(Server, StatusIsWrittenOnceAndFixesHeaders) {
  auto r = qvtest::exchange(serverPort(), get("/late-header"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->header("X-Early"), "1");
  EXPECT_FALSE(r->header("X-Late"));
  EXPECT_EQ(r->body, "created");

  r = qvtest::exchange(serverPort(), get("/no-content"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->header("Content-Length"));
  EXPECT_EQ(r->raw.find("dropped"), std::string::npos);
}

TEST(Server, SendsContinueOnlyWhenTheBodyIsRead) {
  qvtest::Connection conn(serverPort());
  conn.send("POST /echo-body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto cont = conn.readReply();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  conn.send("hello");
  auto r = conn.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "read 5");

  // A handler that never reads gets no 100 Continue; the unread body makes the
  // connection close after the reply.
  qvtest::Connection other(serverPort());
  other.send("POST /ignore-body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  r = other.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(other.waitClosed(2000ms));
}

// Guards a chunked HTTP/1.0 request: its body is read, and since 1.0 has no
// such framing the connection closes after the reply, keep-alive or not.
TEST(Server, ClosesAfterAChunkedHttp10Request) {
  qvtest::Connection conn(serverPort());
  conn.send("POST /echo-body HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nhello\r\n0\r\n\r\n");
  auto r = conn.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "read 5");
  EXPECT_FALSE(r->header("Connection").has_value()) << r->raw;
  EXPECT_TRUE(conn.waitClosed(2000ms));
}

TEST(Server, RefusesOtherExpectations) {
  qvtest::Connection conn(serverPort());
  conn.send("GET /ignore-body HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n");
  auto r = conn.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 417);
  EXPECT_EQ(r->header("Connection"), "close");
}

// Guards the drain after the reply: a small unread body keeps the connection,
// a large one closes it with "Connection: close".
TEST(Server, DrainsSmallUnreadBodiesAndClosesOnLargeOnes) {
  {
    qvtest::Connection conn(serverPort());
    std::string body(1000, 'x');
    conn.send("POST /ignore-body HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + body + get("/stream?1,2"));
    auto first = conn.readReply();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->header("Connection"));
    auto second = conn.readReply();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "aa");
  }
  {
    qvtest::Connection conn(serverPort());
    conn.send("POST /ignore-body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
              get("/stream?1,2"));
    ASSERT_TRUE(conn.readReply());
    auto second = conn.readReply();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "aa");
  }
  {
    qvtest::Connection conn(serverPort());
    conn.send("POST /ignore-body HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(300000, 'x'));
    auto r = conn.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(conn.waitClosed(3000ms));
  }
}

TEST(Server, ReadsChunkedBodies) {
  auto r = qvtest::exchange(serverPort(),
                            "POST /echo-body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "read 7");

  // Trailers after the last chunk are passed over: kept beside the head,
  // their text moved the head's and left the request's fields pointing at
  // freed memory (the sanitized build tells).
  std::string trailers;
  for (int i = 0; i < 40; ++i) trailers += "X-Trailer-" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
  auto withTrailers = qvtest::exchange(serverPort(),
                                       "POST /echo-body HTTP/1.1\r\nHost: x\r\nX-Tag: kept\r\n"
                                       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + trailers + "\r\n");
  ASSERT_TRUE(withTrailers);
  EXPECT_EQ(withTrailers->body, "read 3, tag kept");
}

TEST(Server, LateBodyFailsToReadAndTheReplyStillGoesOut) {
  qvtest::Connection conn(serverPort());
  conn.send("POST /echo-body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  auto r = conn.readReply(false, 5000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.rfind("error: ", 0), 0u) << r->body;
  EXPECT_TRUE(conn.waitClosed(2000ms));
}

// A handler may move the write limit later for work it knows is long, never
// earlier.
TEST(Server, ReplyAfterTheWriteLimitIsDropped) {
  qvtest::Connection conn(serverPort());
  conn.send(get("/slow"));
  qvtest::Connection extended(serverPort());
  extended.send(get("/slow-extended"));
  EXPECT_EQ(conn.readUntilClose(5000ms), "");
  auto r = extended.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
}

// A reply the write limit cuts short ends in a reset, in both framings, so
// that the peer never takes what it got for the whole reply.
TEST(Server, ReplyCutByTheWriteLimitEndsInAReset) {
  for (std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
    int fd = qvtest::connectLoopback(serverPort());
    ASSERT_GE(fd, 0);
    // A small window, so that the reply stalls soon.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(qvtest::sendAll(fd, get("/stream?200,1000000", version)));
    std::this_thread::sleep_for(3000ms);  // past the 2-second write limit, reading nothing
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    int error = errno;
    ::close(fd);
    EXPECT_EQ(n, -1) << version << ": an orderly end after " << got.size() << " bytes";
    EXPECT_EQ(error, ECONNRESET) << version;
    EXPECT_LT(got.size(), 200000000u) << version;
  }
}

// Guards a handler that throws while the page is watched, or a reply whose
// end throws: the watch ends before the connection does (the sanitizer sees
// a late read's completion write freed memory otherwise); the page gets
// a 500 while nothing of the reply went out, and a reset once its head has,
// so that what came never reads as the whole reply.
TEST(Server, AFailedReplyIsA500BeforeItsHeadAndAResetAfter) {
  struct Case {
    std::string at, version;
    bool reset;
  };
  const std::vector<Case> cases = {
      {"first", "HTTP/1.1", false},  {"first", "HTTP/1.0", false}, {"held", "HTTP/1.1", false},
      {"flushed", "HTTP/1.1", true}, {"body", "HTTP/1.1", true},   {"body", "HTTP/1.0", true},
      {"finish", "HTTP/1.1", false},
  };
  for (auto& c : cases) {
    int fd = qvtest::connectLoopback(serverPort());
    ASSERT_GE(fd, 0);
    timeval patience{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ASSERT_TRUE(qvtest::sendAll(fd, get("/throw?" + c.at, c.version)));
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    int error = n < 0 ? errno : 0;
    ::close(fd);
    if (c.reset) {
      EXPECT_EQ(error, ECONNRESET) << c.at << " " << c.version << ": " << got.size() << " bytes, then errno " << error;
      continue;
    }
    EXPECT_EQ(error, 0) << c.at << " " << c.version;
    auto dateAt = got.find("Date: ");
    if (dateAt == std::string::npos) {
      ADD_FAILURE() << c.at << " " << c.version << ": no 500 but \"" << got << "\"";
      continue;
    }
    dateAt += 6;
    got.erase(dateAt, got.find("\r\n", dateAt) - dateAt);
    EXPECT_EQ(got,
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\nDate: \r\n\r\n500 Internal Server Error")
        << c.at << " " << c.version;
  }
}

TEST(Server, LateHeaderClosesWithoutReply) {
  qvtest::Connection conn(serverPort());
  conn.send("GET /stream?1,1 HTTP/1.1\r\nHost:");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(conn.readUntilClose(5000ms), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
}

TEST(Server, HeaderValuesArriveWithoutSurroundingBlanks) {
  auto r = qvtest::exchange(serverPort(), "GET /headers HTTP/1.1\r\nHost: x\r\nX-A:   padded \t\r\nX-B:\r\nX-C: a  b\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Host=[x]\nX-A=[padded]\nX-B=[]\nX-C=[a  b]\n");
}

}  // namespace
