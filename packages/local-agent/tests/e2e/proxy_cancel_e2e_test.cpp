// The page that gives up: when its connection closes or resets before its
// reply, the agent ends the outgoing exchange at once, through either client,
// whether it waits for the head or reads the body; a pipelined request is
// no departure.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "agent_process.hpp"
#include "agent_suite.hpp"
#include "raw_http.hpp"
#include "target_server.hpp"
#include "timing.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until the target has taken a request.
bool arrives(qvtest::TargetServer& target, std::size_t count) {
  for (int i = 0; i < 500; ++i) {
    if (target.arrived().size() >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// How long after `since` the target saw its connection end, or nothing
// within `within`.
std::optional<std::chrono::milliseconds> closedAfter(qvtest::TargetServer& target, Clock::time_point since,
                                                     std::chrono::milliseconds within) {
  for (auto until = since + within;; std::this_thread::sleep_for(5ms)) {
    auto closes = target.closes();
    if (!closes.empty()) return std::chrono::duration_cast<std::chrono::milliseconds>(closes.back() - since);
    if (Clock::now() > until) return std::nullopt;
  }
}

class ProxyCancel : public qvtest::AgentSuite<ProxyCancel> {};

// Guards each stage an exchange may be at when the page goes, through each
// client (the direct one to an address, libcurl for a path with dot segments,
// which the direct client leaves to it), and both ways of going: the
// target's connection ends within a quarter of the soonest the target sends
// anything more (two seconds after its head, longer for a slower build),
// when an agent that missed the departure could learn of it by a failed
// write; and the agent serves on.
TEST_F(ProxyCancel, PageLeavingEndsTheExchange) {
  const auto gap = std::chrono::milliseconds(static_cast<long>(2000 * qvtest::timeScale()));
  struct Case {
    std::string name, path, members;
    bool headFirst;  // the target sends its head, then its body slowly
    bool reset;      // the page resets its connection instead of closing it
  };
  const std::vector<Case> cases = {
      {"direct, awaiting the head", "/slow", "", false, false},
      {"direct, awaiting the head, reset", "/slow", "", false, true},
      {"direct, reading the body", "/slow", "", true, false},
      {"direct, a long time limit", "/slow", ",\"timeoutMs\":600000", false, false},
      {"curl, awaiting the head", "/a/../slow", "", false, false},
      {"curl, awaiting the head, reset", "/a/../slow", "", false, true},
      {"curl, reading the body", "/a/../slow", "", true, false},
      {"direct, streaming", "/slow", ",\"stream\":true", true, false},
      {"curl, streaming", "/a/../slow", ",\"stream\":true", true, false},
      {"direct, streaming, reset", "/slow", ",\"stream\":true", true, true},
      {"curl, stream awaiting the head", "/a/../slow", ",\"stream\":true", false, false},
  };
  for (auto& c : cases) {
    qvtest::TargetServer target([&](const qvtest::Arrived&) {
      qvtest::Scripted s;
      if (c.headFirst) {
        s.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nx";
        s.slowBytes = std::string(99, 'y');
        s.slowGap = gap;
      } else {
        s.delay = 20s;
      }
      return s;
    });
    auto page = std::make_unique<qvtest::Connection>(agent_->port);
    page->send(qvtest::proxyPost("{\"url\":\"http://127.0.0.1:" + std::to_string(target.port()) + c.path + "\"" + c.members +
                            "}"));
    ASSERT_TRUE(arrives(target, 1)) << c.name;
    std::this_thread::sleep_for(150ms);
    if (c.reset) page->reset();
    auto left = Clock::now();
    page.reset();
    auto after = closedAfter(target, left, gap);
    ASSERT_TRUE(after) << c.name << ": the target's connection stayed open";
    EXPECT_LT(*after, gap / 4) << c.name << ": the target's connection ended " << after->count()
                               << " ms after the page left";
  }
  auto health = qvtest::exchange(agent_->port, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// Guards that a request pipelined behind one that waits is no departure:
// both are answered, in order, and the target's connection is not cut.
TEST_F(ProxyCancel, PipelinedRequestIsNoDeparture) {
  qvtest::TargetServer target([](const qvtest::Arrived&) {
    qvtest::Scripted s;
    s.delay = 300ms;
    s.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate";
    return s;
  });
  qvtest::Connection page(agent_->port);
  page.send(qvtest::proxyPost("{\"url\":\"http://127.0.0.1:" + std::to_string(target.port()) + "/\"}") +
            "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = page.readReply();
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("\"body\":\"late\""), std::string::npos) << first->body;
  auto second = page.readReply();
  ASSERT_TRUE(second);
  EXPECT_NE(second->body.find("\"status\":\"running\""), std::string::npos) << second->body;
  EXPECT_TRUE(target.closes().empty());
}

}  // namespace
