// The shipped agent under load and attack, each case bounded in time: it
// keeps answering, a hostile target cannot make it hold more than its bound,
// and what it held comes back afterwards. Reads /proc, so Linux only.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "agent_process.hpp"
#include "gzip_text.hpp"
#include "process_usage.hpp"
#include "raw_http.hpp"
#include "target_server.hpp"
#include "timing.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr long kBodyBound = 256L << 20;

void setTimeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

void setReceiveTimeout(int fd, std::chrono::milliseconds timeout) { setTimeout(fd, SO_RCVTIMEO, timeout); }

// A reply read to its end without keeping it whole: its start, its end and
// its size.
struct Skimmed {
  std::string start, end;
  std::size_t size = 0;
};

Skimmed skim(int fd, std::chrono::milliseconds timeout) {
  setReceiveTimeout(fd, timeout);
  Skimmed s;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    s.size += static_cast<std::size_t>(n);
    if (s.start.size() < 1024) s.start.append(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 1024));
    s.end.append(buf.data(), static_cast<std::size_t>(n));
    if (s.end.size() > 4096) s.end.erase(0, s.end.size() - 2048);
    if (s.end.ends_with("\r\n0\r\n\r\n")) break;  // the last chunk
  }
  return s;
}

// A target's reply of `size` bytes, after which it closes: nothing is kept
// alive to count.
std::function<qvtest::Scripted(const qvtest::Arrived&)> closingReplyOf(std::size_t size, char fill) {
  return [size, fill](const qvtest::Arrived&) {
    qvtest::Scripted s;
    s.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, fill);
    s.close = true;
    return s;
  };
}

class Survival : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(const qvtest::SpawnOptions& options = {}) {
    agent_ = qvtest::startAgent({}, {}, options);
    // One request on each io thread, which sets up its reactor on first use.
    ASSERT_TRUE(health());
    ASSERT_TRUE(health());
    std::this_thread::sleep_for(1500ms);  // past the first quiet moment
    before_ = qvtest::usageOf(pid());
  }

  pid_t pid() const { return agent_.process->pid(); }
  int port() const { return agent_.port; }

  bool health() {
    auto r = qvtest::exchange(port(), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return r && r->status == 200;
  }

  // The middle of five health requests on fresh connections, in milliseconds.
  double healthMs() {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
      auto start = Clock::now();
      EXPECT_TRUE(health());
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[2];
  }

  // Health's waits in milliseconds, asked every 2 ms on fresh connections
  // until `load` returns.
  std::vector<double> healthWaitsWhile(const std::function<void()>& load) {
    std::atomic<bool> done{false};
    std::vector<double> waits;
    std::thread watcher([&] {
      while (!done) {
        auto start = Clock::now();
        EXPECT_TRUE(health());
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(2ms);
      }
    });
    load();
    done = true;
    watcher.join();
    return waits;
  }

  // Every descriptor, thread and child back to where it was.
  void expectNothingLeft() {
    qvtest::Usage now;
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      now = qvtest::usageOf(pid());
      if (now.descriptors == before_.descriptors && now.threads == before_.threads && now.children == 0) break;
    }
    EXPECT_EQ(now.descriptors, before_.descriptors) << qvtest::socketStates(pid());
    EXPECT_EQ(now.threads, before_.threads);
    EXPECT_EQ(now.children, 0);
  }

  // Idle private memory back within 2 MiB of where it was.
  void expectMemoryBack() {
    long now = 0;
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      now = qvtest::usageOf(pid()).rssAnonKiB;
      if (now <= before_.rssAnonKiB + 2048) break;
    }
    EXPECT_LE(now, before_.rssAnonKiB + 2048) << "KiB before: " << before_.rssAnonKiB << "\n"
                                                << qvtest::anonMappings(pid());
  }

  std::string proxyRequest(const std::string& json) {
    return "POST /api/proxy HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-Token: " + qvtest::kToken +
           "\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
  }

  // The target's body as it is sent, without gzip.
  std::string plainProxyRequestTo(const qvtest::TargetServer& target) {
    return proxyRequest("{\"url\":\"http://127.0.0.1:" + std::to_string(target.port()) +
                        "/\",\"headers\":{\"Accept-Encoding\":\"identity\"}}");
  }

  qvtest::RunningAgent agent_;
  qvtest::Usage before_;
};

// 500 idle connections and 50 that send their head a byte at a time: health
// answers about as soon as it did without them, and the read limit closes
// them all after 15 s.
TEST_F(Survival, IdleAndSlowConnectionsNeitherStallNorStay) {
  const double alone = healthMs();
  std::vector<int> idle, slow;
  for (int i = 0; i < 500; ++i) idle.push_back(qvtest::connectLoopback(port()));
  for (int i = 0; i < 50; ++i) slow.push_back(qvtest::connectLoopback(port()));
  ASSERT_EQ(std::count(idle.begin(), idle.end(), -1) + std::count(slow.begin(), slow.end(), -1), 0);
  auto opened = Clock::now();
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    const std::string head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (std::size_t at = 0; !stop; ++at) {
      for (int fd : slow) ::send(fd, at < head.size() ? &head[at] : "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(300ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  const double beside = healthMs();
  EXPECT_LT(beside, qvtest::quickBoundMs(alone)) << "health took " << beside << " ms, and " << alone << " ms alone";
  EXPECT_GE(qvtest::usageOf(pid()).descriptors, before_.descriptors + 550);

  std::this_thread::sleep_until(opened + 16s);
  int open = 0;
  for (int fd : idle) {
    setReceiveTimeout(fd, 1000ms);
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) ++open;
  }
  stop = true;
  drip.join();
  for (int fd : slow) {
    setReceiveTimeout(fd, 1000ms);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    EXPECT_EQ(got.find("200 OK"), std::string::npos) << "a head that took too long was served";
  }
  EXPECT_EQ(open, 0) << "connections still open after the read limit";
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  expectNothingLeft();
}

// Random bytes, heads cut anywhere, bodies and replies cut halfway: the
// agent answers on, and holds nothing of them afterwards.
TEST_F(Survival, GarbageAndCutConnectionsLeaveNothingBehind) {
  qvtest::TargetServer target(closingReplyOf(4000000, 'r'));
  const std::string big = plainProxyRequestTo(target);
  const std::string valid = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\n\r\n";
  std::atomic<int> unanswered{0};
  auto worker = [&](unsigned seed, int rounds) {
    std::mt19937 random(seed);
    for (int i = 0; i < rounds; ++i) {
      int fd = qvtest::connectLoopback(port());
      if (fd < 0) {
        ++unanswered;
        continue;
      }
      switch (i % 4) {
        case 0: {  // random bytes, then the end of the request side
          std::string bytes(1 + random() % 3000, '\0');
          for (char& c : bytes) c = static_cast<char>(random());
          qvtest::sendAll(fd, bytes);
          ::shutdown(fd, SHUT_WR);
          skim(fd, 2000ms);
          break;
        }
        case 1:  // a head cut anywhere
          qvtest::sendAll(fd, valid.substr(0, random() % valid.size()));
          break;
        case 2:  // a body cut halfway
          qvtest::sendAll(fd, "POST /api/proxy HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-Token: " + qvtest::kToken +
                                  "\r\nContent-Length: 100000\r\n\r\n{\"url\":\"" + std::string(5000, 'u'));
          break;
        case 3: {  // a reply cut halfway
          if (i % 40 != 3) break;
          qvtest::sendAll(fd, big);
          char head[4096];
          setReceiveTimeout(fd, 5000ms);
          if (::recv(fd, head, sizeof head, 0) <= 0) ++unanswered;
          break;
        }
      }
      ::close(fd);
    }
  };
  // One of each first: what the agent sets up on first use (the pool, the
  // routes' statics, the allocator's arenas) is not what a burst leaves.
  worker(99, 4);
  std::this_thread::sleep_for(1500ms);
  before_ = qvtest::usageOf(pid());
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < 6; ++w) workers.emplace_back(worker, 1234 + w, 400);
  for (auto& w : workers) w.join();
  EXPECT_EQ(unanswered, 0);
  EXPECT_TRUE(health());
  expectNothingLeft();
  expectMemoryBack();
}

// A target's gzip bomb (1 GiB of text in 1 MB) and an endless body are both
// cut at the bound, promptly, with the reply saying so; the agent's private
// memory stays within the bound and a margin, and comes back after.
TEST_F(Survival, BombAndEndlessBodyStopAtTheBound) {
  std::string member = qvtest::gzipped(std::string(1 << 20, 'a'));
  std::string bomb;
  for (int i = 0; i < 1024; ++i) bomb += member;
  qvtest::TargetServer bomber([&](const qvtest::Arrived&) {
    qvtest::Scripted s;
    s.bytes = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
              "\r\n\r\n" + bomb;
    return s;
  });
  qvtest::TargetServer endless([](const qvtest::Arrived&) {
    qvtest::Scripted s;
    s.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
    s.endless = std::string(1 << 16, 'b');
    return s;
  });
  for (auto* target : {&bomber, &endless}) {
    int fd = qvtest::connectLoopback(port());
    ASSERT_GE(fd, 0);
    auto start = Clock::now();
    Skimmed reply;
    long peak = qvtest::peakRssAnonKiB(pid(), [&] {
      qvtest::sendAll(fd, proxyRequest("{\"url\":\"http://127.0.0.1:" + std::to_string(target->port()) + "/\"}"));
      reply = skim(fd, 30000ms);
    });
    ::close(fd);
    auto took = Clock::now() - start;
    EXPECT_EQ(reply.start.substr(0, 15), "HTTP/1.1 200 OK") << reply.start.substr(0, 200);
    EXPECT_NE(reply.end.find("\"bodyError\":\"body exceeds the bound of 268435456 bytes; the rest was not read\""),
              std::string::npos)
        << reply.end;
    EXPECT_NE(reply.end.find("\"sizeBytes\":268435456,"), std::string::npos) << reply.end;
    EXPECT_LT(took, 20s);
    EXPECT_LT(peak, (kBodyBound >> 10) + 48 * 1024) << "KiB at the peak";
  }
  expectNothingLeft();
  expectMemoryBack();
}

// Eight pages at once fetch a target's gzip bomb, four on each io thread,
// while health is asked all along. What inflating makes in a turn is
// bounded, so health's middle wait stays near its middle wait at rest,
// measured just before: when a turn was bounded by the bytes it took, a
// kilobyte of a bomb made a mebibyte, each bomb held its thread for about a
// millisecond a turn, and health's middle wait went from 0.2 to 14 ms. The
// middle wait, as a busy machine stretches a few waits, not most of them.
TEST_F(Survival, GzipBombsAtOnceLeaveHealthAnswering) {
  std::string member = qvtest::gzipped(std::string(1 << 20, 'a'));
  std::string bomb;
  for (int i = 0; i < 1024; ++i) bomb += member;
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                            std::to_string(bomb.size()) + "\r\n\r\n" + bomb;
  qvtest::TargetServer bomber([&](const qvtest::Arrived&) {
    qvtest::Scripted s;
    s.bytes = reply;
    s.close = true;
    return s;
  });
  double rest = qvtest::percentile(healthWaitsWhile([] { std::this_thread::sleep_for(1s); }), 50);
  // Each page's own bound cuts its bomb at 64 MiB, which keeps the test short.
  const std::string ask = proxyRequest("{\"url\":\"http://127.0.0.1:" + std::to_string(bomber.port()) +
                                       "/\",\"maxBodyBytes\":67108864}");
  std::atomic<int> cut{0};
  std::vector<double> waits = healthWaitsWhile([&] {
    std::vector<std::thread> pages;
    for (int i = 0; i < 8; ++i)
      pages.emplace_back([&] {
        int fd = qvtest::connectLoopback(port());
        if (fd < 0) return;
        qvtest::sendAll(fd, ask);
        Skimmed got = skim(fd, 60000ms);
        ::close(fd);
        if (got.end.find("\"sizeBytes\":67108864,") != std::string::npos) ++cut;
      });
    for (auto& p : pages) p.join();
  });
  double beside = qvtest::percentile(waits, 50);
  EXPECT_EQ(cut, 8);
  EXPECT_LT(beside, 8 * rest + 5 * qvtest::timeScale())
      << "health's middle wait: " << beside << " ms beside the bombs, " << rest << " ms at rest";
  expectNothingLeft();
}

// A page posts a field of 200 MB, twice, which the client's door refuses as
// too long a head, while health is asked all along. Checking the field,
// copying it into the hop's request and freeing both run on workers, so
// health's longest wait stays near its longest beside the same posts with
// the 200 MB in the body, the baseline: on an io thread, each such field
// held it for about 180 ms.
TEST_F(Survival, AHugeFieldLeavesHealthAnswering) {
  qvtest::TargetServer target(closingReplyOf(2, 'k'));
  const std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
  const std::string huge(200'000'000, 'a');
  auto longestHealthWaitBeside = [&](const std::string& json, int status) {
    std::vector<double> waits = healthWaitsWhile([&] {
      for (int i = 0; i < 2; ++i) {
        int fd = qvtest::connectLoopback(port());
        ASSERT_GE(fd, 0);
        // Closed after the reply, which is read to its end.
        std::string request = proxyRequest(json);
        request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
        qvtest::sendAll(fd, request);
        Skimmed reply = skim(fd, 60000ms);
        ::close(fd);
        EXPECT_EQ(reply.start.substr(0, 12), "HTTP/1.1 " + std::to_string(status)) << reply.start.substr(0, 300);
      }
    });
    return waits.empty() ? 0.0 : *std::max_element(waits.begin(), waits.end());
  };
  double baseline = longestHealthWaitBeside("{\"url\":\"" + url + "\",\"method\":\"POST\",\"body\":\"" + huge + "\"}", 200);
  double field = longestHealthWaitBeside("{\"url\":\"" + url + "\",\"headers\":{\"X-Big\":\"" + huge + "\"}}", 502);
  EXPECT_LT(field, qvtest::quickBoundMs(baseline))
      << "health waited up to " << field << " ms beside the field, " << baseline << " ms beside the body";
  expectNothingLeft();
}

// Fifty pages at once each fetch 20 MB through the agent; once they are
// done, its private memory returns to where it was.
TEST_F(Survival, MemoryComesBackAfterABurst) {
  qvtest::TargetServer target(closingReplyOf(20000000, 'm'));
  const std::string request = plainProxyRequestTo(target);
  // One page first: what the agent sets up on its first large reply (the
  // pool, the allocator's arenas) is not what a burst leaves behind.
  int first = qvtest::connectLoopback(port());
  qvtest::sendAll(first, request);
  skim(first, 60000ms);
  ::close(first);
  std::this_thread::sleep_for(1500ms);
  before_ = qvtest::usageOf(pid());
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> pages;
    std::atomic<int> whole{0};
    for (int i = 0; i < 50; ++i)
      pages.emplace_back([&] {
        int fd = qvtest::connectLoopback(port());
        qvtest::sendAll(fd, request);
        Skimmed reply = skim(fd, 60000ms);
        if (reply.size > 20000000 && reply.end.find("\"sizeBytes\":20000000,") != std::string::npos) ++whole;
        ::close(fd);
      });
    for (auto& p : pages) p.join();
    EXPECT_EQ(whole, 50);
    expectMemoryBack();
  }
  expectNothingLeft();
}

// Heads shaped to cost the most within the bounds: a hundred and ninety
// thousand tiny field lines, refused past the field bound, and ten
// thousand less one with every one of them listed, eight at once, through
// both clients, while health is asked all along. A head past the bound
// costs the agent not much more processor time than one at the bound,
// measured just before through the same client, and so cannot hold up
// health for much longer: before the bound, each such head held its io
// thread for a fifth of a second (health waited 357 ms, where it waits
// 16-42 ms for heads at the bound on a quiet machine). How long health
// waits is not the measure: a busy machine makes it several times longer
// for both kinds of head.
TEST_F(Survival, HostileHeadsDoNotHoldUpHealth) {
  auto headOf = [](std::size_t lines) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    head.reserve(lines * 6 + 64);
    for (std::size_t i = 0; i < lines; ++i) head += "a:" + std::to_string(i % 10) + "\r\n";
    // Closed after it, so that no connection is kept for reuse.
    return head + "Connection: close\r\nContent-Length: 2\r\n\r\nok";
  };
  const std::string huge = headOf(190000), listed = headOf(9999);
  qvtest::TargetServer target([&](const qvtest::Arrived& a) {
    qvtest::Scripted s;
    s.bytes = a.head.find("/huge") != std::string::npos ? huge : listed;
    s.close = true;
    return s;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(target.port());
  // libcurl's multi handle of each io thread, made on first use, holds a pair
  // of sockets for its life: made here, before the count.
  for (int i = 0; i < 2; ++i) qvtest::exchange(port(), proxyRequest("{\"url\":\"" + base + "/a/../listed\"}"));
  std::this_thread::sleep_for(500ms);  // the exchanges' connections close
  before_ = qvtest::usageOf(pid());
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      EXPECT_TRUE(health());
      std::this_thread::sleep_for(2ms);
    }
  });
  // The agent's processor time, in milliseconds, for five rounds of eight
  // pages at once fetching the path.
  auto processorMsForEightAtOnce = [&](const std::string& path) {
    long start = qvtest::processorMs(pid());
    for (int round = 0; round < 5; ++round) {
      std::vector<std::thread> pages;
      std::atomic<int> answered{0};
      for (int i = 0; i < 8; ++i)
        pages.emplace_back([&] {
          auto r = qvtest::exchange(port(), proxyRequest("{\"url\":\"" + base + path + "\",\"headerList\":true}"));
          if (r && (r->status == 200 || r->status == 502)) ++answered;
        });
      for (auto& p : pages) p.join();
      EXPECT_EQ(answered, 8) << path;
    }
    return qvtest::processorMs(pid()) - start;
  };
  for (std::string prefix : {"", "/a/.."}) {
    long atTheBound = processorMsForEightAtOnce(prefix + "/listed");
    long past = processorMsForEightAtOnce(prefix + "/huge");
    // Eight times, and three of the kernel's clock ticks: refusing a head of a
    // megabyte costs the direct client up to seven times one at the bound
    // (it reads the whole megabyte before it counts the fields), and the
    // unbounded head sixteen times or more (three times through libcurl,
    // whose own bound on a head's size stops it sooner).
    EXPECT_LT(past, 8 * atTheBound + 30) << prefix << "/huge: the agent used " << past << " ms of processor time, and "
                                         << atTheBound << " ms for heads at the bound";
  }
  done = true;
  watcher.join();
  auto refused = qvtest::exchange(port(), proxyRequest("{\"url\":\"" + base + "/huge\"}"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502);
  EXPECT_NE(refused->body.find("field lines"), std::string::npos) << refused->body.substr(0, 300);
  expectNothingLeft();
}

// One page posts a long body in chunks and reads as long a reply as fast as
// it comes. Growing the posted text, decoding it, serialising the reply and
// freeing the bodies each took an io thread whole, for longer the longer the
// body; in slices and on workers, health's longest wait beside 128 MiB stays
// near its longest beside 8 MiB, the baseline.
TEST_F(Survival, LargePostAndReplyLeaveHealthAnswering) {
  auto longestHealthWaitBeside = [&](std::size_t size) {
    qvtest::TargetServer target(closingReplyOf(size, 'a'));
    const std::string json = "{\"url\":\"http://127.0.0.1:" + std::to_string(target.port()) +
                             "/\",\"method\":\"POST\",\"body\":\"" + std::string(size, 'b') + "\"}";
    std::string request = "POST /api/proxy HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-Token: " + qvtest::kToken +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < json.size(); at += 1 << 20) {
      std::size_t n = std::min<std::size_t>(1 << 20, json.size() - at);
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", n);
      request.append(line).append(json, at, n).append("\r\n");
    }
    request += "0\r\n\r\n";
    int fd = qvtest::connectLoopback(port());
    EXPECT_GE(fd, 0);
    std::atomic<bool> done{false};
    double longestMs = 0;
    std::thread watcher([&] {
      while (!done) {
        auto start = Clock::now();
        EXPECT_TRUE(health());
        longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(5ms);
      }
    });
    qvtest::sendAll(fd, request);
    Skimmed reply = skim(fd, 60000ms);
    ::close(fd);
    done = true;
    watcher.join();
    EXPECT_EQ(reply.start.substr(0, 15), "HTTP/1.1 200 OK") << reply.start.substr(0, 200);
    EXPECT_NE(reply.end.find("\"sizeBytes\":" + std::to_string(size) + ","), std::string::npos) << reply.end;
    return longestMs;
  };
  double baseline = longestHealthWaitBeside(8 << 20);
  double large = longestHealthWaitBeside(128 << 20);
  // Whole, the large case kept health waiting 0.6 to 1 s against a baseline
  // of 30 to 45 ms; in slices and on workers, 50 to 115 ms against 15 to 60,
  // and up to 300 ms beside two other full test runs, whose load weighs on
  // the long case more than on the short baseline.
  EXPECT_LT(large, 5 * baseline + 450) << "health waited up to " << large << " ms beside 128 MiB, " << baseline
                                       << " ms beside 8 MiB";
}

// A burst of idle connections, two thousand at once, that the pages then
// close: the agent's private memory comes back within 2 MiB (what stays is
// the reactor's small state for each socket it saw, pooled for the next
// burst), and nothing else stays.
TEST_F(Survival, MemoryComesBackAfterABurstOfConnections) {
  std::vector<std::unique_ptr<qvtest::Connection>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<qvtest::Connection>(port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(health());
  idle.clear();
  expectNothingLeft();
  expectMemoryBack();
}

// A page that polls health every 100 ms must not keep the agent at its
// peak: after a burst, of exchanges or of idle connections, its private
// memory is back within 2 MiB of where it was within 5 s while the polling
// goes on (when every request put the trim off by a second, it stayed at
// the peak for as long as the polling went on).
TEST_F(Survival, MemoryComesBackWhileHealthIsPolled) {
  qvtest::TargetServer target(closingReplyOf(200000, 'p'));
  const std::string request = plainProxyRequestTo(target);
  auto exchanges = [&] {
    std::atomic<int> whole{0};
    std::vector<std::thread> pages;
    for (int t = 0; t < 50; ++t)
      pages.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          int fd = qvtest::connectLoopback(port());
          qvtest::sendAll(fd, request);
          if (skim(fd, 30000ms).size > 200000) ++whole;
          ::close(fd);
        }
      });
    for (auto& p : pages) p.join();
    EXPECT_EQ(whole, 500);
  };
  auto idleConnections = [&] {
    std::vector<std::unique_ptr<qvtest::Connection>> idle;
    for (int i = 0; i < 4000; ++i) {
      idle.push_back(std::make_unique<qvtest::Connection>(port()));
      ASSERT_TRUE(idle.back()->connected()) << i;
    }
    std::this_thread::sleep_for(500ms);
  };
  const std::vector<std::pair<const char*, std::function<void()>>> bursts = {
      {"500 exchanges", exchanges}, {"4000 idle connections", idleConnections}};
  // One of each first: what the agent sets up on first use is not what a
  // burst leaves behind.
  for (auto& [name, burst] : bursts) burst();
  std::this_thread::sleep_for(1500ms);
  before_ = qvtest::usageOf(pid());
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop) {
      EXPECT_TRUE(health());
      std::this_thread::sleep_for(100ms);
    }
  });
  for (auto& [name, burst] : bursts) {
    SCOPED_TRACE(name);
    burst();
    expectMemoryBack();
  }
  stop = true;
  poller.join();
  expectNothingLeft();
}

// Another process on the machine holds twenty thousand idle connections,
// far more than the agent's descriptors: as they run out, the agent closes
// those that have waited longest for a request, and health answers about
// as soon as it did without them (when the flood held every descriptor,
// health waited for the 15 s read limit). The test's own limit may allow
// a few less.
TEST_F(Survival, AFloodOfIdleConnectionsGivesWayToHealth) {
  qvtest::SpawnOptions fewDescriptors;
  fewDescriptors.openFileLimit = 1024;
  start(fewDescriptors);
  const double alone = healthMs();
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const std::size_t count = std::min<std::size_t>(20000, own.rlim_cur - 300);
  ASSERT_GT(count, 4000u) << "the test's descriptor limit is too low for a flood";
  sockaddr_in agentAddress{};
  agentAddress.sin_family = AF_INET;
  agentAddress.sin_port = htons(static_cast<std::uint16_t>(port()));
  agentAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> flood;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0) << i;
    ::connect(fd, reinterpret_cast<const sockaddr*>(&agentAddress), sizeof agentAddress);
    flood.push_back({fd, POLLOUT, 0});
  }
  // Until every connect has completed: those the listen queue could not
  // take are tried again by the system a second or more later.
  std::size_t completed = 0;
  for (auto until = Clock::now() + 30s; completed < count && Clock::now() < until;) {
    ::poll(flood.data(), flood.size(), 200);
    for (auto& p : flood)
      if (p.events && p.revents) {
        p.events = 0;
        ++completed;
      }
  }
  EXPECT_EQ(completed, count);
  const double beside = healthMs();
  EXPECT_LT(beside, qvtest::quickBoundMs(alone)) << "health took " << beside << " ms, and " << alone << " ms alone";
  for (auto& p : flood) ::close(p.fd);
  expectNothingLeft();
}

// A thousand connections each send a head of a megabyte and never end it.
// The heads being read share a budget, and one that finds it spent gets
// 431 as an oversized one does, so the agent holds at most 64 MiB more than
// for a thousand small unfinished heads (a megabyte each before, for the
// 15 s of the read limit). A megabyte's head alone is still served.
TEST_F(Survival, UnfinishedHeadsShareABudget) {
  const std::string start = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ";
  auto headOf = [&](std::size_t size) { return start + std::string(size - start.size(), 'h'); };
  const std::string megabyte = headOf(1000000);
  // The peak of private memory while a thousand connections send a head of
  // `size` bytes that they do not end; `whileHeld` runs once a fifth of them
  // have sent theirs, well before the first reaches the read limit.
  auto peakHolding = [&](std::size_t size, const std::function<void()>& whileHeld) {
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
      fds.push_back(qvtest::connectLoopback(port()));
      EXPECT_GE(fds.back(), 0) << i;
      setTimeout(fds.back(), SO_SNDTIMEO, 5000ms);
    }
    const std::string head = headOf(size);
    long peak = qvtest::peakRssAnonKiB(pid(), [&] {
      std::atomic<std::size_t> sent{0};
      std::vector<std::thread> senders;
      for (std::size_t t = 0; t < 10; ++t)
        senders.emplace_back([&, t] {
          for (std::size_t i = t; i < fds.size(); i += 10, ++sent) qvtest::sendAll(fds[i], head);
        });
      while (sent < fds.size() / 5) std::this_thread::sleep_for(10ms);
      whileHeld();
      for (auto& s : senders) s.join();
      std::this_thread::sleep_for(300ms);
    });
    for (int fd : fds) ::close(fd);
    expectNothingLeft();
    return peak;
  };
  long small = peakHolding(1000, [] {});
  long large = peakHolding(megabyte.size(), [&] {
    qvtest::Connection late(port());
    late.send(megabyte);
    auto refused = late.readReply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431);
  });
  EXPECT_LE(large, small + 64 * 1024) << "KiB at the peak with small heads: " << small;
  auto served = qvtest::exchange(port(), megabyte + "\r\n\r\n");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

// Pages that stop reading their streams hold the exchanges back, and the
// agent holds about a mebibyte for each, through either client: the pipe,
// the pieces being written and the lines' buffer (a pipe that took a
// mebibyte before the client waited held 1.84 MiB a stream direct and
// 2.44 MiB through libcurl).
TEST_F(Survival, StalledStreamsHoldAboutAMebibyteEach) {
  qvtest::TargetServer target([](const qvtest::Arrived&) {
    qvtest::Scripted s;
    s.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
    s.endless = std::string(1 << 16, 's');
    return s;
  });
  constexpr long kStreams = 100;
  const std::string url = "http://127.0.0.1:" + std::to_string(target.port());
  // libcurl's multi handle of each io thread, made on first use, holds a pair
  // of sockets for its life: made here, before the count.
  for (int i = 0; i < 2; ++i)
    qvtest::exchange(port(), proxyRequest("{\"url\":\"" + url + "/a/../\",\"maxBodyBytes\":10}"));
  std::this_thread::sleep_for(1500ms);
  before_ = qvtest::usageOf(pid());
  for (std::string path : {"/", "/a/../"}) {  // the direct client, then libcurl
    const long start = qvtest::usageOf(pid()).rssAnonKiB;
    std::vector<int> pages;
    for (long i = 0; i < kStreams; ++i) {
      int fd = qvtest::connectLoopback(port());
      ASSERT_GE(fd, 0);
      int small = 4096;  // the page's side holds little, so that the stall comes soon
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      qvtest::sendAll(fd, proxyRequest("{\"url\":\"" + url + path + "\",\"stream\":true}"));
      pages.push_back(fd);
    }
    // Until the memory stops growing: every stream has stalled.
    long held = start;
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
      std::this_thread::sleep_for(1s);
      long now = qvtest::usageOf(pid()).rssAnonKiB;
      if (now > start + kStreams * 256 && now - held < 1024) break;
      held = now;
    }
    held = qvtest::usageOf(pid()).rssAnonKiB;
    EXPECT_LT(held - start, kStreams * 1434) << path << ": KiB held for " << kStreams << " stalled streams";
    for (int fd : pages) ::close(fd);
    // Back before libcurl's turn starts its count; libcurl itself keeps
    // its transfers' handles for reuse.
    if (path == "/") expectMemoryBack();
  }
  expectNothingLeft();
}

}  // namespace
