// The proxy's opt-in members through the real binary, each through both
// clients where they differ: 127.0.0.1 goes to the direct client, localhost
// to libcurl.
#include <gtest/gtest.h>

#include <regex>

#include "agent_process.hpp"
#include "agent_suite.hpp"
#include "gzip_text.hpp"
#include "raw_http.hpp"
#include "target_server.hpp"
#include "timing.hpp"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kHosts = {"127.0.0.1", "localhost"};

qvtest::Scripted reply(std::string bytes) {
  qvtest::Scripted s;
  s.bytes = std::move(bytes);
  return s;
}

std::string everyByte() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

long durationOf(const std::string& body) {
  auto at = body.find("\"durationMs\":");
  return at == std::string::npos ? -1 : std::stol(body.substr(at + 13));
}

class ProxyExtensions : public qvtest::AgentSuite<ProxyExtensions> {
 protected:
  static std::string url(const qvtest::TargetServer& t, const std::string& host, const std::string& path = "/") {
    return "http://" + host + ":" + std::to_string(t.port()) + path;
  }
};

// Binary goes out as the bytes the base64 stood for, and comes back as
// base64 of the bytes received (after the agent's own gzip decoding); "auto"
// gives text when the body is UTF-8 and base64 otherwise.
TEST_F(ProxyExtensions, BinaryBodiesBothWays) {
  const std::string bytes = everyByte();
  const std::string packed = qvtest::gzipped(bytes);
  // Bodies of several pieces, UTF-8 throughout but for one byte at the end.
  std::string bigText;
  for (int i = 0; i < 1500000; ++i) bigText += "\xc3\xa9";
  const std::string bigBinary = bigText + "\xff";
  qvtest::TargetServer target([&](const qvtest::Arrived& a) {
    if (a.head.rfind("GET /big-", 0) == 0) {
      const std::string& body = a.head.rfind("GET /big-text ", 0) == 0 ? bigText : bigBinary;
      return reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    if (a.head.rfind("GET /text ", 0) == 0) return reply("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nh\xc3\xa9llo");
    if (a.head.rfind("GET /gzip ", 0) == 0)
      return reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) +
                   "\r\n\r\n" + packed);
    return reply("HTTP/1.1 200 OK\r\nContent-Length: 256\r\n\r\n" + bytes);
  });
  for (const auto& host : kHosts) {
    auto r = post("{\"url\":\"" + url(target, host, "/upload") + "\",\"method\":\"PUT\",\"body\":\"" + qvtest::base64(bytes) +
                  "\",\"bodyEncoding\":\"base64\",\"responseEncoding\":\"base64\"}");
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 200) << r->body;
    auto arrived = target.arrived();
    ASSERT_FALSE(arrived.empty());
    EXPECT_EQ(arrived.back().body, bytes) << host;
    EXPECT_NE(arrived.back().head.find("Content-Length: 256\r\n"), std::string::npos) << arrived.back().head;
    EXPECT_EQ(r->body.rfind("{\"body\":\"" + qvtest::base64(bytes) + "\",\"bodyEncoding\":\"base64\",", 0), 0u) << host;
    EXPECT_NE(r->body.find("\"sizeBytes\":256,"), std::string::npos) << r->body;

    r = post("{\"url\":\"" + url(target, host, "/gzip") + "\",\"responseEncoding\":\"base64\"}");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("{\"body\":\"" + qvtest::base64(bytes) + "\",\"bodyEncoding\":\"base64\","), std::string::npos)
        << host << " " << r->body;

    r = post("{\"url\":\"" + url(target, host, "/binary") + "\",\"responseEncoding\":\"auto\"}");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("{\"body\":\"" + qvtest::base64(bytes) + "\",\"bodyEncoding\":\"base64\","), std::string::npos)
        << host << " " << r->body;
    r = post("{\"url\":\"" + url(target, host, "/text") + "\",\"responseEncoding\":\"auto\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.rfind("{\"body\":\"h\xc3\xa9llo\",\"durationMs\"", 0), 0u) << host << " " << r->body;
    r = post("{\"url\":\"" + url(target, host, "/big-text") + "\",\"responseEncoding\":\"auto\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.rfind("{\"body\":\"" + bigText + "\",\"durationMs\"", 0), 0u) << host;
    r = post("{\"url\":\"" + url(target, host, "/big-binary") + "\",\"responseEncoding\":\"auto\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.rfind("{\"body\":\"" + qvtest::base64(bigBinary) + "\",\"bodyEncoding\":\"base64\",", 0), 0u) << host;
  }
}

// Every field line in order, repeats apart, names as "headers" has them;
// the framing the client consumed is not among them.
TEST_F(ProxyExtensions, FieldLinesInOrder) {
  qvtest::TargetServer target([](const qvtest::Arrived&) {
    return reply("HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT\r\nx-custom: v\r\n"
                 "Set-Cookie: b=2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
  });
  for (const auto& host : kHosts) {
    auto r = post("{\"url\":\"" + url(target, host) + "\",\"headerList\":true}");
    ASSERT_TRUE(r) << host;
    EXPECT_NE(r->body.find("\"headerList\":[[\"Set-Cookie\",\"a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT\"],"
                           "[\"X-Custom\",\"v\"],[\"Set-Cookie\",\"b=2\"]],\"headers\":{\"Set-Cookie\":"
                           "\"a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT, b=2\",\"X-Custom\":\"v\"},"),
              std::string::npos)
        << host << " " << r->body;
  }
}

// "manual" hands back the redirect itself, "error" refuses it, and
// maxRedirects counts the redirects followed; nothing past the refusal is
// requested.
TEST_F(ProxyExtensions, RedirectModesAndCount) {
  qvtest::TargetServer target([](const qvtest::Arrived& a) {
    auto path = a.head.substr(4, a.head.find(' ', 4) - 4);
    if (path.rfind("/chain/", 0) == 0) {
      int n = std::stoi(path.substr(7));
      if (n < 15)
        return reply("HTTP/1.1 302 Found\r\nLocation: /chain/" + std::to_string(n + 1) + "\r\nContent-Length: 0\r\n\r\n");
    }
    return reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nend");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(target.port());
  struct Case {
    std::string members;
    int status;
    std::string has;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"\"redirect\":\"manual\"", 200, "\"Location\":\"/chain/1\"},\"sizeBytes\":0,\"statusCode\":302,\"statusText\":\"302 Found\"", 1},
      {"\"redirect\":\"error\"", 502,
       "\"error\":\"Get \\\"" + base + "/chain/0\\\": redirect to \\\"" + base + "/chain/1\\\" refused\"", 1},
      {"\"maxRedirects\":0", 502, "\"error\":\"Get \\\"/chain/1\\\": stopped after 1 redirect\"", 1},
      {"\"maxRedirects\":2", 502, "\"error\":\"Get \\\"/chain/3\\\": stopped after 3 redirects\"", 3},
      {"\"maxRedirects\":15", 200, "\"body\":\"end\"", 16},
      {"\"maxRedirects\":20,\"redirect\":\"follow\"", 200, "\"body\":\"end\"", 16},
      {"\"maxRedirects\":9", 502, "\"error\":\"Get \\\"/chain/10\\\": stopped after 10 redirects\"", 10},
  };
  std::size_t before = 0;
  for (auto& c : cases) {
    auto r = post("{\"url\":\"" + base + "/chain/0\"," + c.members + "}");
    ASSERT_TRUE(r) << c.members;
    EXPECT_EQ(r->status, c.status) << c.members << " " << r->body;
    EXPECT_NE(r->body.find(c.has), std::string::npos) << c.members << " " << r->body;
    std::size_t now = target.arrived().size();
    EXPECT_EQ(now - before, c.requests) << c.members;
    before = now;
  }
}

// The exchange's own limit, shorter or longer than the 30 seconds: the
// errors and the cut body are those of the usual limit, no sooner than the
// limit and later only by a busy machine's delay, well before the target
// would have answered.
TEST_F(ProxyExtensions, TimeLimitOfTheExchange) {
  const auto late = qvtest::limitLateness();
  qvtest::TargetServer silent([](const qvtest::Arrived&) {
    qvtest::Scripted s = reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    s.delay = 20s;
    return s;
  });
  qvtest::TargetServer slow([](const qvtest::Arrived&) {
    qvtest::Scripted s = reply("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nstart");
    s.slowBytes = std::string(995, 'x');
    s.slowGap = 50ms;
    return s;
  });
  for (const auto& host : kHosts) {
    auto r = post("{\"url\":\"" + url(silent, host) + "\",\"timeoutMs\":300}");
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 502) << host << " " << r->body;
    EXPECT_NE(r->body.find("time limit exceeded while awaiting headers"), std::string::npos) << host << " " << r->body;
    EXPECT_GE(durationOf(r->body), 299) << r->body;
    EXPECT_LT(durationOf(r->body), 300 + late.count()) << r->body;

    auto start = std::chrono::steady_clock::now();
    r = post("{\"url\":\"" + url(slow, host) + "\",\"timeoutMs\":1000}");
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 200) << host << " " << r->body;
    EXPECT_NE(r->body.find("\"body\":\"startxx"), std::string::npos) << r->body.substr(0, 100);
    EXPECT_NE(r->body.find("\"bodyError\":"), std::string::npos) << host;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms + late) << host;
  }
}

// Slow: a target that answers after 36 seconds, past both the usual limit
// and the server's usual write limit, within the page's own.
TEST_F(ProxyExtensions, LongerLimitOutlastsTheUsualWriteLimit) {
  qvtest::TargetServer late([](const qvtest::Arrived&) {
    qvtest::Scripted s = reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
    s.delay = 36s;
    return s;
  });
  auto r = post("{\"url\":\"" + url(late, "127.0.0.1") + "\",\"timeoutMs\":50000}", 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find("\"body\":\"late\""), std::string::npos) << r->body;
  EXPECT_GE(durationOf(r->body), 35900) << r->body;
}

// A page's bound on the body, lower than the agent's own; one above it
// leaves the agent's.
TEST_F(ProxyExtensions, BodyBoundOfThePage) {
  const std::string body = std::string(500, 'a') + std::string(500, 'b');
  const std::string packed = qvtest::gzipped(body);
  qvtest::TargetServer target([&](const qvtest::Arrived& a) {
    if (a.head.rfind("GET /gzip ", 0) == 0)
      return reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) +
                   "\r\n\r\n" + packed);
    return reply("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body);
  });
  for (const auto& host : kHosts) {
    for (std::string path : {"/plain", "/gzip"}) {
      auto r = post("{\"url\":\"" + url(target, host, path) + "\",\"maxBodyBytes\":600}");
      ASSERT_TRUE(r) << host;
      EXPECT_NE(r->body.find("{\"body\":\"" + body.substr(0, 600) +
                             "\",\"bodyError\":\"body exceeds the bound of 600 bytes; the rest was not read\""),
                std::string::npos)
          << host << path << " " << r->body;
      EXPECT_NE(r->body.find("\"sizeBytes\":600,"), std::string::npos) << host << path;
      for (std::string bound : {"1000", "99999999999999999999"}) {
        r = post("{\"url\":\"" + url(target, host, path) + "\",\"maxBodyBytes\":" + bound + "}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body.find("bodyError"), std::string::npos) << host << path << bound << " " << r->body;
        EXPECT_NE(r->body.find("\"sizeBytes\":1000,"), std::string::npos) << host << path << bound;
      }
    }
  }
}

// The members at their defaults give byte for byte the plain reply, and a
// value the agent does not know is refused before anything is sent.
TEST_F(ProxyExtensions, DefaultsChangeNothingAndUnknownValuesSendNothing) {
  qvtest::TargetServer target([](const qvtest::Arrived&) {
    return reply("HTTP/1.1 404 Not Found\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 4\r\n\r\nx\xffy<");
  });
  auto withoutDuration = [](std::string text) {
    return std::regex_replace(text, std::regex("\"durationMs\":[0-9]+"), "\"durationMs\":N");
  };
  for (const auto& host : kHosts) {
    auto plain = post("{\"url\":\"" + url(target, host) + "\"}");
    auto defaults = post("{\"url\":\"" + url(target, host) +
                         "\",\"bodyEncoding\":\"text\",\"responseEncoding\":\"text\",\"headerList\":false,"
                         "\"redirect\":\"follow\",\"maxRedirects\":null,\"timeoutMs\":30000,\"tls\":{\"verify\":true},"
                         "\"proxy\":null,\"httpVersion\":\"auto\",\"details\":false}");
    ASSERT_TRUE(plain && defaults) << host;
    EXPECT_EQ(withoutDuration(defaults->body), withoutDuration(plain->body)) << host;
    // The lengths differ only where the durations' digits do.
    for (auto* r : {&plain, &defaults})
      EXPECT_EQ((*r)->header("Content-Length"), std::to_string((*r)->body.size())) << host;
  }
  const std::size_t sent = target.arrived().size();
  for (std::string members : {"\"redirect\":\"sometimes\"", "\"body\":\"not base64!\",\"bodyEncoding\":\"base64\"",
                              "\"timeoutMs\":0", "\"headerList\":1", "\"httpVersion\":\"3\"", "\"proxy\":\"gopher://x\"",
                              "\"tls\":{\"ca\":\"x\"}", "\"details\":\"yes\""}) {
    auto r = post("{\"url\":\"" + url(target, "127.0.0.1") + "\",\"method\":\"POST\"," + members + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << members;
    EXPECT_EQ(r->body.substr(0, 22), "Invalid JSON payload: ") << r->body;
  }
  EXPECT_EQ(target.arrived().size(), sent);
}

// Guards the details through both clients: every redirect followed as a hop
// with its status, the last hop's own protocol, peer and phases (each
// phase a number of milliseconds), and on a 502 the hops until then.
TEST_F(ProxyExtensions, DetailsTellHopsAndPhases) {
  qvtest::TargetServer target([](const qvtest::Arrived& a) {
    if (a.head.starts_with("GET /one ")) return reply("HTTP/1.1 301 Moved\r\nLocation: /two\r\nContent-Length: 0\r\n\r\n");
    if (a.head.starts_with("GET /two ")) return reply("HTTP/1.1 307 Again\r\nLocation: /end\r\nContent-Length: 0\r\n\r\n");
    if (a.head.starts_with("GET /loop ")) return reply("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
    return reply("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nend");
  });
  const std::regex phases("\"timings\":\\{\"connectMs\":[0-9.]+,\"dnsMs\":[0-9.]+,\"downloadMs\":[0-9.]+,"
                          "\"firstByteMs\":[0-9.]+,\"tlsMs\":0,\"totalMs\":[0-9.]+\\}");
  for (const auto& host : kHosts) {
    auto r = post("{\"url\":\"" + url(target, host, "/one") + "\",\"details\":true}");
    ASSERT_TRUE(r) << host;
    EXPECT_NE(r->body.find("\"details\":{\"hops\":[{\"statusCode\":301,\"url\":\"" + url(target, host, "/one") +
                           "\"},{\"statusCode\":307,\"url\":\"" + url(target, host, "/two") +
                           "\"}],\"httpVersion\":\"1.0\",\"remoteAddress\":\"127.0.0.1:" + std::to_string(target.port()) +
                           "\",\"reusedConnection\":true,"),
              std::string::npos)
        << host << ": " << r->body;
    EXPECT_TRUE(std::regex_search(r->body, phases)) << r->body;

    auto stopped = post("{\"url\":\"" + url(target, host, "/loop") + "\",\"details\":true,\"maxRedirects\":1}");
    ASSERT_TRUE(stopped) << host;
    EXPECT_EQ(stopped->status, 502);
    EXPECT_NE(stopped->body.find("\"details\":{\"hops\":[{\"statusCode\":302,\"url\":\"" + url(target, host, "/loop") +
                                 "\"}],\"httpVersion\":\"1.1\","),
              std::string::npos)
        << host << ": " << stopped->body;
  }
}

}  // namespace

namespace {

// Guards "resolve" over plain http: names no resolver knows reach the target
// at the given address with their own Host field, each hop of a redirect
// matched again; a kept connection is taken again only for the same
// address, and a bad entry is the page's 400.
TEST_F(ProxyExtensions, ResolveConnectsNamesToTheGivenAddresses) {
  qvtest::TargetServer target(
      [](const qvtest::Arrived&) { return reply("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nlanded"); });
  const std::string port = std::to_string(target.port());
  qvtest::TargetServer hopper([&](const qvtest::Arrived&) {
    return reply("HTTP/1.1 302 Found\r\nLocation: http://Other.Test:" + port + "/two\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string entries = "\"made.up.test:" + std::to_string(hopper.port()) + "\":\"127.0.0.1\",\"other.test:" +
                              port + "\":\"127.0.0.1\"";
  // One page connection: its exchanges share one io thread's kept connections.
  qvtest::Connection page(agent_->port);
  auto onPage = [&](const std::string& json) {
    page.send(qvtest::proxyPost(json));
    return page.readReply(false, 10s);
  };
  auto r = onPage("{\"url\":\"http://made.up.test:" + std::to_string(hopper.port()) + "/one\",\"resolve\":{" +
                  entries + "},\"details\":true}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find("\"body\":\"landed\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"remoteAddress\":\"127.0.0.1:" + port + "\""), std::string::npos) << r->body;
  auto first = hopper.arrived(), second = target.arrived();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].head.find("\r\nHost: made.up.test:" + std::to_string(hopper.port()) + "\r\n"), std::string::npos)
      << first[0].head;
  // Matched in any letter case; the field keeps the URL's.
  EXPECT_NE(second[0].head.find("\r\nHost: Other.Test:" + port + "\r\n"), std::string::npos) << second[0].head;

  // The same name at another address (where nothing listens) is not served
  // by the connection kept from the exchange before.
  auto elsewhere = onPage("{\"url\":\"http://other.test:" + port + "/two\",\"resolve\":{\"other.test:" + port +
                          "\":\"127.0.0.2\"}}");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 502) << elsewhere->body;
  EXPECT_EQ(target.arrived().size(), 1u);

  auto bad = post("{\"url\":\"http://made.up.test/\",\"resolve\":{\"made.up.test\":\"127.0.0.1\"}}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body,
            "Invalid JSON payload: \"resolve\" must be an object from \"host:port\" to an IP address: \"made.up.test\" "
            "is not \"host:port\" with a port from 1 to 65535\n");
}

}  // namespace
