// One outgoing exchange against a scripted target: what goes on the wire,
// what comes back, and the time limit before and after the headers. Each
// wire test runs once for each client behind the exchange (HttpClient/curl.*,
// HttpClient/direct.*), so that they cannot drift apart and a failure names
// the client.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <thread>

#include "platform/http/client/client.hpp"
#include "platform/http/client/curl_client.hpp"
#include "platform/http/client/direct_client.hpp"
#include "platform/http/page_watch.hpp"
#include "fake_page.hpp"
#include "gzip_text.hpp"
#include "raw_http.hpp"
#include "target_server.hpp"

namespace {

using namespace std::chrono_literals;

using Client = boost::asio::awaitable<qv::ClientResponse> (*)(qv::ClientRequest);
struct NamedClient {
  const char* name;
  Client perform;
};
const NamedClient kClients[] = {{"direct", static_cast<Client>(&qv::performDirectExchange)}, {"curl", &qv::performCurlExchange}};

// So that a test's name shows the client, not the object's bytes.
void PrintTo(const NamedClient& client, std::ostream* out) { *out << client.name; }

class HttpClient : public ::testing::TestWithParam<NamedClient> {
 protected:
  Client perform() const { return GetParam().perform; }
};

qv::ClientResponse exchange(qv::ClientRequest request, Client client) {
  if (request.deadline == std::chrono::steady_clock::time_point{})
    request.deadline = std::chrono::steady_clock::now() + 10s;
  // One context for the whole suite, as an io thread has one for its life:
  // its clients' pools outlive each exchange.
  static boost::asio::io_context ioc;
  ioc.restart();
  qv::ClientResponse out;
  bool answered = false;
  boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
    out = co_await client(std::move(request));
    answered = true;
  }, boost::asio::detached);
  // An exchange in flight always has a wait pending; without one the
  // context would run dry before the answer.
  while (!answered && ioc.run_one() > 0) {
  }
  EXPECT_TRUE(answered) << "the exchange left nothing to wait for";
  return out;
}

std::string url(const qvtest::TargetServer& s, const std::string& path = "/p?q=1") {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

qvtest::Scripted reply(std::string bytes) {
  qvtest::Scripted s;
  s.bytes = std::move(bytes);
  return s;
}

qv::ClientRequest get(std::string target) {
  qv::ClientRequest r;
  r.method = "GET";
  r.url = std::move(target);
  return r;
}

// A target that takes the connection and says nothing for a while.
auto silentFor(std::chrono::milliseconds delay) {
  return [delay](const qvtest::Arrived&) {
    qvtest::Scripted s;
    s.delay = delay;
    return s;
  };
}

const qvtest::Scripted kOk = reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");

// Guards what reaches the target: the given fields in order and nothing of
// the client's own but Host and the length, with the length rules by method.
TEST_P(HttpClient, SendsOnlyWhatItIsGiven) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string head, body_;
  };
  qvtest::TargetServer target([](const qvtest::Arrived&) { return kOk; });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(target.port()) + "\r\n";
  const std::vector<Case> cases = {
      {"GET", std::nullopt, {{"User-Agent", "quorvik-agent/1.0.0"}, {"X-Api-Key", "k"}},
       "GET /p?q=1 HTTP/1.1\r\n" + host + "User-Agent: quorvik-agent/1.0.0\r\nX-Api-Key: k\r\n", ""},
      {"POST", std::string("{\"a\":1}"), {{"Content-Type", "application/json"}},
       "POST /p?q=1 HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 7\r\n", "{\"a\":1}"},
      {"POST", std::nullopt, {}, "POST /p?q=1 HTTP/1.1\r\n" + host + "Content-Length: 0\r\n", ""},
      {"PATCH", std::nullopt, {}, "PATCH /p?q=1 HTTP/1.1\r\n" + host + "Content-Length: 0\r\n", ""},
      {"DELETE", std::nullopt, {}, "DELETE /p?q=1 HTTP/1.1\r\n" + host, ""},
      {"GET", std::string("abc"), {}, "GET /p?q=1 HTTP/1.1\r\n" + host + "Content-Length: 3\r\n", "abc"},
      {"OPTIONS", std::nullopt, {{"X-Empty", ""}, {"User-Agent", ""}}, "OPTIONS /p?q=1 HTTP/1.1\r\n" + host + "X-Empty:\r\n", ""},
      {"HEAD", std::nullopt, {}, "HEAD /p?q=1 HTTP/1.1\r\n" + host, ""},
      {"GET", std::nullopt, {}, "GET /p?q=1 HTTP/1.1\r\n" + host, ""},
  };
  // A client keeps its connection (and curl its easy handle) between
  // exchanges, so each case also shows that nothing of the one before stays.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    qv::ClientRequest r;
    r.method = c.method;
    r.url = url(target);
    if (c.body) r.body = std::make_shared<const std::string>(*c.body);
    r.headers = c.headers;
    auto response = exchange(r, perform());
    EXPECT_EQ(response.error, "") << c.method;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.text(), c.method == "HEAD" ? "" : "ok") << c.method;
    auto arrived = target.arrived();
    ASSERT_EQ(arrived.size(), i + 1);
    EXPECT_EQ(arrived.back().head, c.head) << c.method;
    EXPECT_EQ(arrived.back().body, c.body_) << c.method;
  }
  EXPECT_EQ(target.connections(), 1) << "kept-alive connections are reused";
}

TEST_P(HttpClient, HandsBackStatusFieldsAndBody) {
  struct Case {
    std::string reply, statusText;
    int status;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "404 Not Found", 404},
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", "200", 200},
      {"HTTP/1.1 299 Custom  Words \r\nContent-Length: 0\r\n\r\n", "299 Custom  Words", 299},
      {"HTTP/1.1  201 Made\r\nContent-Length: 0\r\n\r\n", "201 Made", 201},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", "201 Created", 201},
      {"HTTP/1.0 202 Accepted\nContent-Length: 0\n\n", "202 Accepted", 202},
  };
  for (auto& c : cases) {
    qvtest::TargetServer target([&](const qvtest::Arrived&) { return reply(c.reply); });
    auto response = exchange(get(url(target)), perform());
    EXPECT_EQ(response.status, c.status) << c.reply;
    EXPECT_EQ(response.statusText, c.statusText);
  }
  qvtest::TargetServer cookies([](const qvtest::Arrived&) {
    return reply("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "3\r\n\xff" "bc\r\n0\r\n\r\n");
  });
  auto response = exchange(get(url(cookies)), perform());
  EXPECT_EQ(response.body.text(), "\xff" "bc");
  std::vector<std::pair<std::string, std::string>> want = {
      {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Transfer-Encoding", "chunked"}};
  EXPECT_EQ(response.headers, want);
}

// Guards a head of as many field lines as a response may have, which curl
// takes in slices over later turns of the thread: whether it comes at once
// or in pieces, after an interim head or before a gzip body, every field
// arrives, in order, and the body after it. One line more is refused in the
// client's own words (curl's for its header callback's refusal), and the
// next exchange goes on as usual.
TEST_P(HttpClient, TakesAHeadOfManyLinesWholeUpToTheBound) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Values of differing lengths, so that reads end at every point of a
  // line; or lines so short that what curl keeps over a pause holds more
  // than a slice of them, and it pauses again within what it hands back.
  auto manyFields = [](std::size_t count, bool shortLines = false) {
    Fields fields;
    for (std::size_t i = 0; i < count; ++i)
      if (shortLines) fields.emplace_back("a", std::to_string(i));
      else fields.emplace_back("X-F" + std::to_string(i), std::string(i % 13, 'v') + std::to_string(i));
    return fields;
  };
  auto lines = [](const Fields& fields) {
    std::string text;
    for (auto& [name, value] : fields) text += name + (name == "a" ? ":" : ": ") + value + "\r\n";
    return text;
  };
  // The first field that differs, rather than ten thousand of them printed.
  auto firstDifference = [](const Fields& got, const Fields& want) {
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i == got.size() && i == want.size()) return std::string("none");
    return "at " + std::to_string(i) + " of " + std::to_string(got.size()) + " (want " + std::to_string(want.size()) +
           "): " + (i < got.size() ? got[i].first + ": " + got[i].second : "nothing");
  };
  const std::string packed = qvtest::gzipped("ok");
  struct Case {
    std::string what, interim;
    bool inPieces, gzip, shortLines;
  };
  const std::vector<Case> cases = {
      {"at once", "", false, false, false},
      {"in short lines", "", false, false, true},
      {"in pieces", "", true, false, false},
      {"after an interim head", "HTTP/1.1 100 Continue\r\n" + lines(manyFields(3000)) + "\r\n", false, false, false},
      {"before a gzip body", "", false, true, false},
  };
  for (auto& c : cases) {
    Fields framing{{"Content-Length", "2"}};
    if (c.gzip) framing = {{"Content-Encoding", "gzip"}, {"Content-Length", std::to_string(packed.size())}};
    Fields fields = manyFields(qv::kMaxResponseFields - framing.size(), c.shortLines);
    const std::string bytes =
        c.interim + "HTTP/1.1 200 OK\r\n" + lines(fields) + lines(framing) + "\r\n" + (c.gzip ? packed : "ok");
    qvtest::TargetServer target([&](const qvtest::Arrived&) {
      if (!c.inPieces) return reply(bytes);
      qvtest::Scripted s;
      for (std::size_t at = 0; at < bytes.size(); at += 9000) s.parts.push_back(bytes.substr(at, 9000));
      s.partGap = 1ms;
      return s;
    });
    qv::ClientRequest r = get(url(target));
    r.askGzip = c.gzip;
    auto response = exchange(r, perform());
    EXPECT_EQ(response.error, "") << c.what;
    EXPECT_EQ(response.status, 200) << c.what;
    EXPECT_EQ(response.body.text(), "ok") << c.what;
    if (!c.gzip) fields.insert(fields.end(), framing.begin(), framing.end());
    EXPECT_EQ(firstDifference(response.headers, fields), "none") << c.what;
  }

  qvtest::TargetServer target([&](const qvtest::Arrived& a) {
    if (a.head.starts_with("GET /ok ")) return kOk;
    return reply("HTTP/1.1 200 OK\r\n" + lines(manyFields(qv::kMaxResponseFields + 1)) + "Content-Length: 2\r\n\r\nok");
  });
  auto refused = exchange(get(url(target)), perform());
  const bool curl = std::string(GetParam().name) == "curl";
  EXPECT_EQ(refused.error, curl ? "Failed writing header" : qv::tooManyResponseFields().text);
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.headers.empty());
  auto next = exchange(get(url(target, "/ok")), perform());
  EXPECT_EQ(next.error, "");
  EXPECT_EQ(next.body.text(), "ok");
}

// Guards the page's address for a host: a name no resolver knows is
// connected to the given address (IPv4 or, where nothing listens, IPv6),
// and the Host field keeps the name.
TEST_P(HttpClient, ConnectsANameToTheGivenAddress) {
  qvtest::TargetServer target([](const qvtest::Arrived&) { return kOk; });
  const std::string port = std::to_string(target.port());
  auto r = get("http://made.up.test:" + port + "/p");
  r.connectAddress = "127.0.0.1";
  r.wantDetails = true;
  auto response = exchange(r, perform());
  EXPECT_EQ(response.status, 200) << response.error;
  ASSERT_EQ(target.arrived().size(), 1u);
  EXPECT_NE(target.arrived()[0].head.find("\r\nHost: made.up.test:" + port + "\r\n"), std::string::npos)
      << target.arrived()[0].head;
  ASSERT_TRUE(response.details);
  EXPECT_EQ(response.details->remoteAddress, "127.0.0.1:" + port);

  r.connectAddress = "::1";
  auto refused = exchange(r, perform());
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.error.empty());
  EXPECT_EQ(target.arrived().size(), 1u);
}

// Guards the three ways a body ends (its length, its last chunk, the end of
// the connection) and that a body cut short says so.
TEST_P(HttpClient, ReadsTheBodyToItsEnd) {
  struct Case {
    std::string reply, body;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", "until the end", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "abc", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "abc", true},
  };
  for (auto& c : cases) {
    qvtest::TargetServer target([&](const qvtest::Arrived&) {
      qvtest::Scripted s = reply(c.reply);
      s.close = true;
      return s;
    });
    auto response = exchange(get(url(target)), perform());
    EXPECT_EQ(response.error, "") << c.reply;
    EXPECT_EQ(response.body.text(), c.body) << c.reply;
    EXPECT_EQ(response.bodyError.empty(), !c.cut) << c.reply << response.bodyError;
  }
}

// Guards the kept connection that the target has given up: the request goes
// again on a fresh connection, whether the target closed while the
// connection was idle or only once the next request had arrived.
TEST_P(HttpClient, ReplacesAKeptConnectionTheTargetClosed) {
  qvtest::TargetServer closesWhenIdle([](const qvtest::Arrived&) {
    qvtest::Scripted s = kOk;
    s.close = true;
    return s;
  });
  for (int i = 0; i < 2; ++i) EXPECT_EQ(exchange(get(url(closesWhenIdle)), perform()).body.text(), "ok");
  EXPECT_EQ(closesWhenIdle.arrived().size(), 2u);

  std::atomic<int> requests{0};
  qvtest::TargetServer dropsTheSecond([&](const qvtest::Arrived&) {
    if (++requests != 2) return kOk;
    qvtest::Scripted s;
    s.close = true;
    return s;
  });
  for (int i = 0; i < 2; ++i) EXPECT_EQ(exchange(get(url(dropsTheSecond)), perform()).body.text(), "ok");
  EXPECT_EQ(dropsTheSecond.arrived().size(), 3u);
  EXPECT_EQ(dropsTheSecond.connections(), 2);

  qvtest::TargetServer saysNothing([](const qvtest::Arrived&) {
    qvtest::Scripted s;
    s.close = true;
    return s;
  });
  auto nothing = exchange(get(url(saysNothing)), perform());
  EXPECT_EQ(nothing.status, 0);
  EXPECT_NE(nothing.error, "");
}

// Guards the page's departure through both clients: its cancellation
// reaches the exchange that waits on a silent target holding the request,
// the exchange answers in the words a page sees, and the target sees its
// connection close rather than kept for another exchange.
TEST_P(HttpClient, ThePagesDepartureEndsTheExchangeAndItsConnection) {
  qvtest::TargetServer silent(silentFor(20000ms));
  boost::asio::io_context ioc;
  qvtest::FakePage page(ioc.get_executor());
  qv::ClientRequest request = get(url(silent));
  request.deadline = std::chrono::steady_clock::now() + 30s;
  qv::ClientResponse out;
  bool answered = false;
  boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
    out = co_await qv::untilPageLeaves(&page, perform()(std::move(request)));
    answered = true;
  }, boost::asio::detached);
  for (int i = 0; i < 1000 && silent.arrived().empty(); ++i) ioc.run_for(10ms);
  ASSERT_EQ(silent.arrived().size(), 1u);
  page.leave();
  while (!answered && ioc.run_one() > 0) {
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(out.error, qv::kPageGone);
  EXPECT_EQ(page.ended, "left");
  for (int i = 0; i < 500 && silent.closes().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(silent.closes().size(), 1u);
}

TEST_P(HttpClient, AsksForGzipAndDecompresses) {
  std::string text(5000, 'z');
  for (bool chunked : {false, true}) {
    qvtest::TargetServer target([&](const qvtest::Arrived&) {
      std::string packed = qvtest::gzipped(text);
      if (!chunked)
        return reply("HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nContent-Length: " + std::to_string(packed.size()) +
                     "\r\nX-Other: 1\r\n\r\n" + packed);
      std::size_t half = packed.size() / 2;
      auto chunk = [](std::string_view data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + std::string(data) + "\r\n";
      };
      return reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\nX-Other: 1\r\n\r\n" +
                   chunk(std::string_view(packed).substr(0, half)) + chunk(std::string_view(packed).substr(half)) +
                   "0\r\n\r\n");
    });
    qv::ClientRequest r = get(url(target));
    r.askGzip = true;
    auto response = exchange(r, perform());
    EXPECT_EQ(response.body.text(), text) << chunked;
    EXPECT_EQ(response.bodyError, "");
    std::vector<std::pair<std::string, std::string>> want = {{"X-Other", "1"}};
    if (chunked) want.insert(want.begin(), {"Transfer-Encoding", "chunked"});
    EXPECT_EQ(response.headers, want);
    EXPECT_NE(target.arrived().back().head.find("Accept-Encoding: gzip\r\n"), std::string::npos);
  }

  // Several gzip members in one body are all decoded.
  qvtest::TargetServer members([](const qvtest::Arrived&) {
    std::string packed = qvtest::gzipped("first") + qvtest::gzipped("second");
    return reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) +
                 "\r\n\r\n" + packed);
  });
  qv::ClientRequest m = get(url(members));
  m.askGzip = true;
  auto both = exchange(m, perform());
  EXPECT_EQ(both.body.text(), "firstsecond");
  EXPECT_EQ(both.bodyError, "");

  qvtest::TargetServer damaged([](const qvtest::Arrived&) {
    return reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 6\r\n\r\nnotgz!");
  });
  qv::ClientRequest d = get(url(damaged));
  d.askGzip = true;
  auto bad = exchange(d, perform());
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.error, "");
  EXPECT_NE(bad.bodyError, "");
}

// Guards the body's bound in every framing and through gzip: what fitted is
// kept, the error says so, and the next exchange is not disturbed.
TEST_P(HttpClient, StopsTheBodyAtItsBound) {
  struct Case {
    std::string what, reply;
    std::uint64_t bound;
    std::size_t kept;
    bool cut;
  };
  const std::string body(5000, 'x');
  const std::string bomb = qvtest::gzipped(std::string(16u << 20, '\0'));
  const std::vector<Case> cases = {
      {"length", "Content-Length: 5000\r\n\r\n" + body, 3000, 3000, true},
      {"length, exactly the bound", "Content-Length: 5000\r\n\r\n" + body, 5000, 5000, false},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n1388\r\n" + body + "\r\n0\r\n\r\n", 1000, 1000, true},
      {"until close", "Connection: close\r\n\r\n" + body, 10, 10, true},
      {"gzip bomb", "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
       1u << 20, 1u << 20, true},
  };
  for (const auto& c : cases) {
    qvtest::TargetServer target([&](const qvtest::Arrived&) {
      qvtest::Scripted s = reply("HTTP/1.1 200 OK\r\n" + c.reply);
      s.close = c.reply.starts_with("Connection: close");
      return s;
    });
    qv::ClientRequest r = get(url(target));
    r.askGzip = true;
    r.bodyBound = c.bound;
    auto response = exchange(r, perform());
    EXPECT_EQ(response.error, "") << c.what;
    EXPECT_EQ(response.status, 200) << c.what;
    EXPECT_EQ(response.body.size(), c.kept) << c.what;
    if (c.cut) {
      EXPECT_EQ(response.bodyError, "body exceeds the bound of " + std::to_string(c.bound) +
                                        " bytes; the rest was not read") << c.what;
    } else {
      EXPECT_EQ(response.bodyError, "") << c.what;
    }
    r.bodyBound = UINT64_MAX;
    auto next = exchange(r, perform());
    EXPECT_EQ(next.status, 200) << c.what;
    EXPECT_EQ(next.bodyError, "") << c.what;
  }

  // A body that inflates a thousandfold is inflated in turns, with pauses
  // between them; none of it is lost or taken twice.
  std::string text;
  for (int i = 0; text.size() < (24u << 20); ++i) text += std::string(100000, char('a' + i % 26)) + std::to_string(i);
  const std::string packed = qvtest::gzipped(text);
  qvtest::TargetServer large([&](const qvtest::Arrived&) {
    return reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) +
                 "\r\n\r\n" + packed);
  });
  qv::ClientRequest r = get(url(large));
  r.askGzip = true;
  auto whole = exchange(r, perform());
  EXPECT_EQ(whole.bodyError, "");
  EXPECT_TRUE(whole.body == text) << whole.body.size() << " of " << text.size();
}

// A request head past the limit is refused before anything is sent, in the
// same words whichever client the hop would take.
TEST(HttpClientDoor, RefusesAHeadPastTheLimit) {
  qvtest::TargetServer target([](const qvtest::Arrived&) { return kOk; });
  const std::string path = "/" + std::string(1u << 20, 'a');
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto response = exchange(get("http://" + host + ":" + std::to_string(target.port()) + path), &qv::performExchange);
    EXPECT_EQ(response.status, 0) << host;
    const std::string expected =
        "request head too long: the URL (" + std::to_string(path.size() + host.size() + 13) + " bytes)";
    EXPECT_EQ(response.error.rfind(expected, 0), 0u) << host << ": " << response.error.substr(0, 100);
  }
  EXPECT_TRUE(target.arrived().empty());
}

TEST_P(HttpClient, TimeLimitBeforeAndAfterTheHeaders) {
  qvtest::TargetServer silent(silentFor(3000ms));
  qv::ClientRequest r = get(url(silent));
  r.deadline = std::chrono::steady_clock::now() + 500ms;
  auto late = exchange(r, perform());
  EXPECT_TRUE(late.timedOut);
  EXPECT_EQ(late.status, 0);
  EXPECT_NE(late.error.find("time limit exceeded while awaiting headers"), std::string::npos) << late.error;

  qvtest::TargetServer slowBody([](const qvtest::Arrived&) {
    qvtest::Scripted s = reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    s.slowBytes = std::string(95, 'x');
    s.slowGap = 100ms;
    return s;
  });
  qv::ClientRequest s = get(url(slowBody));
  s.deadline = std::chrono::steady_clock::now() + 600ms;
  auto cut = exchange(s, perform());
  EXPECT_EQ(cut.error, "");
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body.text().substr(0, 5), "first");
  EXPECT_LT(cut.body.size(), 100u);
  EXPECT_TRUE(cut.timedOut);
  EXPECT_NE(cut.bodyError, "");
}

// Guards the handshake's own limit: a server that takes the connection and
// never answers the TLS hello fails the exchange long before its deadline
// (10 s) and its silence (20 s), with the handshake's own words; the bound on
// the time leaves a loaded machine seconds of room past the 300 ms limit.
TEST(ClientDoor, LimitsTheTlsHandshake) {
  qvtest::TargetServer silent(silentFor(20000ms));
  qv::ClientRequest r = get("https://127.0.0.1:" + std::to_string(silent.port()) + "/");
  r.handshakeLimit = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto response = exchange(r, &qv::performExchange);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(response.error, "TLS handshake timeout");
  EXPECT_FALSE(response.timedOut);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 8s);
}

// A listener whose queue is full: a further connection to it is neither
// taken nor refused, and its connect waits.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::vector<int> fillers_;
};

// Setting up the connection has its own limit, however far off the
// exchange's is; running into it is a connection failure, not the
// exchange's time limit.
TEST_P(HttpClient, ConnectingHasItsOwnLimit) {
  qvtest::TargetServer target([](const qvtest::Arrived&) { return kOk; });
  FullListener full;
  qv::ClientRequest r = get("http://127.0.0.1:" + std::to_string(full.port()) + "/");
  r.deadline = std::chrono::steady_clock::now() + 20s;
  r.connectLimit = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto response = exchange(r, perform());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(response.status, 0);
  EXPECT_NE(response.error, "");
  EXPECT_EQ(response.error.find("time limit exceeded"), std::string::npos) << response.error;
  EXPECT_FALSE(response.timedOut) << response.error;

  // The socket of the connect that never finished is gone; the next
  // exchange, which gets the same descriptor number, is not hurt by it.
  for (int i = 0; i < 3; ++i) {
    auto next = exchange(get(url(target)), perform());
    EXPECT_EQ(next.status, 200) << next.error;
  }
}

TEST_P(HttpClient, ReportsConnectionFailures) {
  int port = qvtest::freePort();
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto response = exchange(get("http://" + host + ":" + std::to_string(port) + "/"), perform());
    EXPECT_EQ(response.status, 0);
    EXPECT_NE(response.error, "") << host;
    EXPECT_FALSE(response.timedOut);
  }
}

// Guards which requests the direct client takes: plain http straight to a
// host that needs no name lookup; the rest stays with the general client.
TEST(ClientDoor, ChoosesTheDirectClientOnlyForWhatItServes) {
  struct Case {
    std::string url, proxy;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/p?q=1", "", true},
      {"http://192.168.1.20/", "", true},
      {"http://LocalHost:81/", "", true},
      {"http://[::1]:81/", "", true},
      {"http://127.0.0.1/.well-known/x", "", true},
      {"http://example.com/", "", false},
      {"http://127.1/", "", false},
      {"http://localhost./", "", false},
      {"https://127.0.0.1/", "", false},
      {"http://127.0.0.1/", "http://proxy:3128", false},
      {"http://127.0.0.1/a/../b", "", false},
      {"http://127.0.0.1/a/./b", "", false},
      {"http://127.0.0.1/..", "", false},
      {"http://[fe80::1%25eth0]/", "", false},
      {"http://127.0.0.1:99999/", "", false},
      {"http://127.0.0.1:0/", "", false},
      {"HTTP://127.0.0.1/", "", true},
      {"http://local%68ost/", "", false},
  };
  for (auto& c : cases) {
    qv::ClientRequest r = get(c.url);
    r.proxy = c.proxy;
    EXPECT_EQ(qv::directTargetFor(r).has_value(), c.direct) << c.url;
  }
  // A name the page gave an address for needs no lookup either.
  qv::ClientRequest named = get("http://made.up:8080/");
  EXPECT_FALSE(qv::directTargetFor(named));
  named.connectAddress = "::1";
  auto target = qv::directTargetFor(named);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->hostField, "made.up:8080");
  EXPECT_EQ(target->endpointCount, 1u);
  EXPECT_EQ(target->endpoints[0].address().to_string(), "::1");
  EXPECT_EQ(target->endpoints[0].port(), 8080);
  // The Host field as the URL writes the host, without the usual port.
  for (auto& [url, field] : std::vector<std::pair<std::string, std::string>>{
           {"http://[::1]:80/", "[::1]"}, {"http://127.0.0.1:0080/x", "127.0.0.1"}, {"http://LocalHost:81", "LocalHost:81"}}) {
    auto found = qv::directTargetFor(get(url));
    ASSERT_TRUE(found) << url;
    EXPECT_EQ(found->hostField, field) << url;
  }
}

// Guards the details a page may ask for: the version of the response, the
// peer, whether the connection was kept from before, and phases that fit
// inside the hop's total; nothing of it unasked.
TEST_P(HttpClient, DetailsTellProtocolPeerReuseAndPhases) {
  qvtest::TargetServer target([](const qvtest::Arrived& a) {
    if (a.head.find("/old") != std::string::npos)
      return reply("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    qvtest::Scripted s = kOk;
    s.delay = 20ms;
    return s;
  });
  auto asked = [&](const std::string& path) {
    qv::ClientRequest r = get(url(target, path));
    r.wantDetails = true;
    return exchange(std::move(r), perform());
  };
  qv::ClientResponse plain = exchange(get(url(target, "/unasked")), perform());
  EXPECT_FALSE(plain.details.has_value());

  qv::ClientResponse later = asked("/kept");
  ASSERT_TRUE(later.details) << later.error;
  const qv::HopDetails& d = *later.details;
  EXPECT_EQ(d.httpVersion, "1.1");
  EXPECT_EQ(d.remoteAddress, "127.0.0.1:" + std::to_string(target.port()));
  EXPECT_TRUE(d.reusedConnection);
  EXPECT_EQ(d.timings.connect.count(), 0);
  EXPECT_EQ(d.timings.tls.count(), 0);
  EXPECT_FALSE(d.tls.has_value());
  EXPECT_GE(d.timings.firstByte, 15ms);
  EXPECT_LE(d.timings.firstByte + d.timings.download, d.timings.total);

  qv::ClientResponse old = asked("/old");
  ASSERT_TRUE(old.details);
  EXPECT_EQ(old.details->httpVersion, "1.0");
  // The 1.0 reply closed its connection: the next one is new.
  qv::ClientResponse fresh = asked("/fresh");
  ASSERT_TRUE(fresh.details);
  EXPECT_FALSE(fresh.details->reusedConnection);
  EXPECT_GT(fresh.details->timings.connect.count(), 0);
  EXPECT_LE(fresh.details->timings.dns + fresh.details->timings.connect + fresh.details->timings.firstByte,
            fresh.details->timings.total);

  // A hop that failed keeps what its client saw.
  qv::ClientRequest refused = get("http://127.0.0.1:" + std::to_string(qvtest::freePort()) + "/");
  refused.wantDetails = true;
  qv::ClientResponse failed = exchange(std::move(refused), perform());
  EXPECT_FALSE(failed.error.empty());
  ASSERT_TRUE(failed.details);
  EXPECT_EQ(failed.details->httpVersion, "");
  EXPECT_FALSE(failed.details->reusedConnection);
}

INSTANTIATE_TEST_SUITE_P(EachClient, HttpClient, ::testing::ValuesIn(kClients),
                         [](const ::testing::TestParamInfo<NamedClient>& info) { return std::string(info.param.name); });

}  // namespace
