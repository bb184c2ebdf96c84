// Streamed replies through the real binary: JSON lines of the head, each
// piece of the body as it comes, and the end; through both clients (the
// direct one to an address, libcurl for a path with dot segments).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "agent_process.hpp"
#include "agent_suite.hpp"
#include "gzip_text.hpp"
#include "raw_http.hpp"
#include "target_server.hpp"
#include "timing.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One line of a streamed reply and when the page had it.
struct Line {
  std::string text;
  Clock::time_point at;
};

// A page reading a streamed reply as it comes: the head, then the chunks of
// the body, cut into lines; it may read slowly, and stop when it likes.
class StreamPage {
 public:
  StreamPage(int port, const std::string& json) : fd_(qvtest::connectLoopback(port)) {
    if (fd_ >= 0) {
      int small = 65536;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    qvtest::sendAll(fd_, qvtest::proxyPost(json));
  }
  ~StreamPage() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The reply's head (status line and fields), once it is in.
  std::string head(std::chrono::milliseconds timeout = 10s) {
    auto until = Clock::now() + timeout;
    while (in_.find("\r\n\r\n") == std::string::npos)
      if (!fill(until)) return {};
    std::size_t end = in_.find("\r\n\r\n");
    std::string head = in_.substr(0, end + 2);
    in_.erase(0, end + 4);
    chunked_ = head.find("Transfer-Encoding: chunked") != std::string::npos;
    return head;
  }

  // The next line of the body, or nothing when the reply ended or the time ran out.
  std::optional<Line> next(std::chrono::milliseconds timeout = 10s) {
    auto until = Clock::now() + timeout;
    for (;;) {
      if (std::size_t eol = body_.find('\n'); eol != std::string::npos) {
        Line line{body_.substr(0, eol), lastAt_};
        body_.erase(0, eol + 1);
        return line;
      }
      if (ended_ || !readChunk(until)) return std::nullopt;
    }
  }

 private:
  bool fill(Clock::time_point until) {
    while (fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in_.append(buf, static_cast<std::size_t>(n));
      lastAt_ = Clock::now();
      return true;
    }
    return false;
  }
  bool readChunk(Clock::time_point until) {
    if (!chunked_) {
      if (!fill(until)) {
        ended_ = true;
        return false;
      }
      body_ += std::exchange(in_, {});
      return true;
    }
    while (in_.find("\r\n") == std::string::npos)
      if (!fill(until)) return false;
    std::size_t size = std::stoul(in_.substr(0, in_.find("\r\n")), nullptr, 16);
    std::size_t start = in_.find("\r\n") + 2;
    while (in_.size() < start + size + 2)
      if (!fill(until)) return false;
    body_.append(in_, start, size);
    in_.erase(0, start + size + 2);
    if (size == 0) ended_ = true;
    return true;
  }

  int fd_ = -1;
  std::string in_, body_;
  bool chunked_ = false, ended_ = false;
  Clock::time_point lastAt_;
};

// The text of a member's string value in a line, unescaped only as far as
// the tests need ("\n").
std::string member(const std::string& line, const std::string& name) {
  std::size_t at = line.find("\"" + name + "\":\"");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  std::string out;
  for (; at < line.size() && line[at] != '"'; ++at) {
    if (line[at] == '\\' && at + 1 < line.size()) {
      ++at;
      out.push_back(line[at] == 'n' ? '\n' : line[at]);
    } else {
      out.push_back(line[at]);
    }
  }
  return out;
}

long rssAnonKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "RssAnon:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

const std::vector<std::string> kPaths = {"/events", "/a/../events"};

class ProxyStream : public qvtest::AgentSuite<ProxyStream> {
 protected:
  static std::string request(const qvtest::TargetServer& t, const std::string& path, const std::string& members = "") {
    return "{\"url\":\"http://127.0.0.1:" + std::to_string(t.port()) + path + "\",\"stream\":true" + members + "}";
  }
};

// Guards the lines and their timing: the head at once, each event of a
// server-sent-events target at the page before the target sends the next
// (a quarter of a second later, longer for a slower build), the end with
// the size and the details, through both clients. An event held back until
// more comes, or until the end, reaches the page after the next is sent.
TEST_F(ProxyStream, EventsReachThePageAsTheyAreSent) {
  const auto gap = std::chrono::milliseconds(static_cast<long>(250 * qvtest::timeScale()));
  for (auto& path : kPaths) {
    qvtest::TargetServer target([&](const qvtest::Arrived&) {
      qvtest::Scripted s;
      s.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (int i = 0; i < 5; ++i) {
        std::string event = "data: event " + std::to_string(i) + " \xc3\xa9\n\n";
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", event.size());
        s.parts.push_back(size + event + "\r\n");
      }
      s.parts.push_back("0\r\n\r\n");
      s.partGap = gap;
      return s;
    });
    StreamPage page(agent_->port, request(target, path, ",\"details\":true"));
    std::string head = page.head();
    EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: application/x-ndjson\r\n"), std::string::npos) << head;
    auto first = page.next();
    ASSERT_TRUE(first) << path;
    EXPECT_EQ(first->text.rfind("{\"durationMs\":", 0), 0u) << first->text;
    EXPECT_NE(first->text.find(",\"headers\":{\"Content-Type\":\"text/event-stream\"},\"statusCode\":200,"
                               "\"statusText\":\"200 OK\",\"type\":\"head\"}"),
              std::string::npos)
        << first->text;
    std::vector<Line> data;
    std::optional<Line> line;
    while ((line = page.next()) && line->text.find("\"type\":\"data\"") != std::string::npos) data.push_back(*line);
    ASSERT_TRUE(line) << path << ": no end line";
    EXPECT_NE(line->text.find("\"sizeBytes\":" + std::to_string(5 * 18) + ",\"type\":\"end\"}"), std::string::npos)
        << line->text;
    EXPECT_NE(line->text.find("{\"details\":{\"hops\":[],\"httpVersion\":\"1.1\","), std::string::npos) << line->text;
    ASSERT_EQ(data.size(), 5u) << path;
    // The events and the last chunk; the target notes the last once it is sent.
    auto sent = target.partsSent();
    for (int i = 0; i < 100 && sent.size() < 6; ++i, sent = target.partsSent()) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sent.size(), 6u);
    for (std::size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(member(data[i].text, "body"), "data: event " + std::to_string(i) + " \xc3\xa9\n\n");
      auto late = std::chrono::duration_cast<std::chrono::milliseconds>(data[i].at - sent[i]).count();
      EXPECT_LT(data[i].at, sent[i + 1]) << path << ": event " << i << " reached the page " << late
                                         << " ms after it was sent, after the next";
    }
    EXPECT_FALSE(page.next(1s)) << "the reply goes on after its end";
  }
}

// Guards flow control: a page that reads an endless body slowly slows the
// reading from the target, and the agent's private memory stays flat; the
// page's leaving ends the exchange within half a second (longer for a
// slower build), where an agent that missed it would hold the target's
// connection until a time limit, or for good.
TEST_F(ProxyStream, SlowPageSlowsTheTarget) {
  for (auto& path : kPaths) {
    qvtest::TargetServer target([](const qvtest::Arrived&) {
      qvtest::Scripted s;
      s.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
      s.endless = std::string(65536, 'x');
      return s;
    });
    StreamPage page(agent_->port, request(target, path, ",\"responseEncoding\":\"base64\""));
    ASSERT_FALSE(page.head().empty());
    ASSERT_TRUE(page.next());
    long before = rssAnonKiB(agent_->process->pid());
    std::size_t lines = 0;
    for (auto until = Clock::now() + 2s; Clock::now() < until; ++lines) {
      ASSERT_TRUE(page.next()) << path;
      std::this_thread::sleep_for(20ms);
    }
    long after = rssAnonKiB(agent_->process->pid());
    // The sanitized build keeps what it frees for a while: its memory is its own.
    if (qvtest::agentPath().find("-asan") == std::string::npos) {
      EXPECT_LT(after - before, 8 * 1024) << path << ": " << before << " KiB before, " << after << " KiB after";
    }
    EXPECT_GT(lines, 20u);
    const auto bound = std::chrono::milliseconds(static_cast<long>(500 * qvtest::timeScale()));
    auto left = Clock::now();
    page.close();
    for (auto until = left + 4 * bound; target.closes().empty() && Clock::now() < until;) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(target.closes().empty()) << path << ": the target's connection stayed open";
    auto ended = std::chrono::duration_cast<std::chrono::milliseconds>(target.closes().back() - left);
    EXPECT_LT(ended, bound) << path << ": the target's connection ended " << ended.count() << " ms after the page left";
  }
}

// Guards a large streamed body: 1 GiB goes through, counted to the byte,
// where a buffered reply would stop at the agent's bound.
TEST_F(ProxyStream, OneGibibyteGoesThrough) {
  constexpr std::uint64_t kChunk = 1 << 20;
  constexpr std::uint64_t kChunks = 1024;
  qvtest::TargetServer target([](const qvtest::Arrived&) {
    qvtest::Scripted s;
    s.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kChunk * kChunks) + "\r\n\r\n";
    s.endless = std::string(kChunk, 'z');
    s.endlessCount = kChunks;
    return s;
  });
  StreamPage page(agent_->port, request(target, "/big"));
  ASSERT_FALSE(page.head().empty());
  std::uint64_t size = 0;
  std::optional<Line> line;
  while ((line = page.next(60s)) && line->text.find("\"type\":\"end\"") == std::string::npos)
    if (line->text.find("\"type\":\"data\"") != std::string::npos) size += member(line->text, "body").size();
  ASSERT_TRUE(line) << "no end line after " << size << " bytes";
  EXPECT_EQ(size, kChunk * kChunks);
  EXPECT_NE(line->text.find("\"sizeBytes\":" + std::to_string(kChunk * kChunks)), std::string::npos) << line->text;
  EXPECT_EQ(line->text.find("bodyError"), std::string::npos) << line->text;
}

// Guards what ends a stream early and says so in the end line: the page's
// bound, the target's silence, a damaged gzip body, a lost connection; and
// a gzip body decoded piece by piece; and a failure before the head, which
// is the usual 502.
TEST_F(ProxyStream, EndsAndWhatTheySay) {
  const std::string gz = qvtest::gzipped(std::string(300000, 'g'));
  struct Case {
    std::string name, members;
    qvtest::Scripted script;
    std::uint64_t size;
    std::string bodyError;
  };
  auto scripted = [](std::string bytes, std::string slow = "", std::chrono::milliseconds gap = 0ms, bool close = false) {
    qvtest::Scripted s;
    s.bytes = std::move(bytes);
    s.slowBytes = std::move(slow);
    s.slowGap = gap;
    s.close = close;
    return s;
  };
  const std::vector<Case> cases = {
      {"maxBodyBytes", ",\"maxBodyBytes\":1000",
       scripted("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'm')), 1000,
       "body exceeds the bound of 1000 bytes; the rest was not read"},
      {"silence", ",\"idleTimeoutMs\":300",
       scripted("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", "c", 2000ms), 2,
       "no byte came from the target for 300 ms"},
      {"gzip", "", scripted("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
                                "\r\n\r\n" + gz),
       300000, ""},
      {"damaged gzip", "", scripted("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 8\r\n\r\n\x1f\x8b\x09\x01xxxx"),
       0, "gzip: "},
      {"lost connection", "", scripted("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", "", 0ms, true), 3,
       "transfer closed with 97 bytes remaining to read"},
  };
  for (auto& path : kPaths)
    for (auto& c : cases) {
      qvtest::TargetServer target([&](const qvtest::Arrived&) { return c.script; });
      StreamPage page(agent_->port, request(target, path, c.members));
      ASSERT_FALSE(page.head().empty()) << c.name;
      std::uint64_t size = 0;
      std::optional<Line> line;
      while ((line = page.next()) && line->text.find("\"type\":\"end\"") == std::string::npos)
        if (line->text.find("\"type\":\"data\"") != std::string::npos) size += member(line->text, "body").size();
      ASSERT_TRUE(line) << path << " " << c.name;
      EXPECT_EQ(size, c.size) << path << " " << c.name;
      if (c.bodyError.empty()) {
        EXPECT_EQ(line->text.find("bodyError"), std::string::npos) << path << " " << c.name << ": " << line->text;
      } else {
        EXPECT_NE(line->text.find("\"bodyError\":\""), std::string::npos) << path << " " << c.name << ": " << line->text;
      }
      if (!c.bodyError.empty() && path == kPaths[0]) {
        EXPECT_NE(line->text.find(c.bodyError), std::string::npos) << c.name << ": " << line->text;
      }
    }

  auto refused = qvtest::exchange(agent_->port, [&] {
    std::string json = "{\"url\":\"http://127.0.0.1:" + std::to_string(qvtest::freePort()) + "/\",\"stream\":true}";
    return qvtest::proxyPost(json);
  }());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502);
  EXPECT_EQ(refused->header("Content-Type"), "application/json");
}

}  // namespace
