// The relay through the real agent: a page opens a target (POST /api/ws),
// trades the ticket for the relay (GET /api/ws?ticket=…) and talks to the
// tests' python3-websockets target through it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent_process.hpp"
#include "process_usage.hpp"
#include "raw_http.hpp"
#include "timing.hpp"
#include "ws_page.hpp"
#include "ws_target.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kOrigin = "http://localhost:3000";

// Whether the agent's memory can be read: not through a launcher (Wine),
// whose process holds its own, nor in the sanitized build, which keeps freed
// memory in quarantine.
bool memoryReadable() {
  const char* launcher = std::getenv("QV_AGENT_LAUNCHER");
  return (!launcher || !*launcher) && qvtest::agentPath().find("-asan") == std::string::npos;
}

// A JSON string member's text as it stands in the reply (no escapes expected).
std::string member(const std::string& body, const std::string& name) {
  std::string key = "\"" + name + "\":\"";
  auto at = body.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return body.substr(at, body.find('"', at) - at);
}

std::string upgradeHead(int port, const std::string& target, const std::string& origin) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n";
}

class WsRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { target_ = new qvtest::WsTarget; }
  static void TearDownTestSuite() {
    delete target_;
    target_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(target_->port(), 0) << "the python3-websockets target did not start";
    if (!agent_.process) agent_ = qvtest::startAgent();
  }

  static std::string tagged(const std::string& path) {
    static int n = 0;
    return path + "?e=" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }

  // The open's ticket for the target at `path`, asked for by `origin`;
  // `more` adds members to the posted JSON.
  std::string openTicket(const std::string& path, const std::string& more = {}, const std::string& origin = kOrigin) {
    std::string json = "{\"url\":\"" + target_->url(path) + "\"" + more + "}";
    auto reply = qvtest::exchange(agent_.port, "POST /api/ws HTTP/1.1\r\nHost: x\r\nOrigin: " + origin +
                                                   "\r\nX-QV-Token: " + qvtest::kToken + "\r\nContent-Length: " +
                                                   std::to_string(json.size()) + "\r\n\r\n" + json);
    EXPECT_TRUE(reply && reply->status == 200) << path << ": " << (reply ? reply->raw : "no reply");
    return reply ? member(reply->body, "ticket") : std::string{};
  }

  std::unique_ptr<qvtest::WsPage> page(const std::string& ticket, const std::string& origin = kOrigin,
                                       const std::string& protocols = {}) {
    std::vector<std::pair<std::string, std::string>> fields{{"Origin", origin}};
    if (!protocols.empty()) fields.emplace_back("Sec-WebSocket-Protocol", protocols);
    return std::make_unique<qvtest::WsPage>(agent_.port, "/api/ws?ticket=" + ticket, fields);
  }

  std::unique_ptr<qvtest::WsPage> relay(const std::string& path, const std::string& more = {},
                                        const std::string& protocols = {}) {
    auto p = page(openTicket(path, more), kOrigin, protocols);
    EXPECT_TRUE(p->open()) << path << ": " << p->status() << " " << p->answerBody();
    return p;
  }

  std::string closeLine(const std::string& path) { return target_->waitForLine("close " + path + " "); }

  static qvtest::WsTarget* target_;
  qvtest::RunningAgent agent_;
};

qvtest::WsTarget* WsRelay::target_ = nullptr;

// Text as text, binary as binary, unchanged and in order, a fragmented
// message whole, up to the default bound of 16 MiB; the subprotocol the
// target chose is named to a page that offered it, and only to one.
TEST_F(WsRelay, MessagesCrossUnchanged) {
  const std::string offered = ",\"protocols\":[\"superchat\",\"chat\"]";
  EXPECT_EQ(relay(tagged("/echo"), offered)->answerField("Sec-WebSocket-Protocol"), "");
  EXPECT_EQ(relay(tagged("/echo"), offered, "chat")->answerField("Sec-WebSocket-Protocol"), "");
  std::string path = tagged("/echo");
  auto p = relay(path, offered, "superchat, chat");
  ASSERT_TRUE(p->open());
  EXPECT_EQ(p->answerField("Sec-WebSocket-Protocol"), "superchat");
  EXPECT_FALSE(p->answerField("Date").empty());
  EXPECT_EQ(p->answerField("Server"), "quorvik-agent");
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const std::vector<qvtest::WsPage::Message> cases = {
      {"hello", false}, {"", false}, {"", true}, {bytes, true}, {"\xe2\x82\xac uro", false},
      {std::string(16 << 20, 'm'), true}, {std::string(200000, 't'), false},
  };
  for (auto& c : cases) ASSERT_TRUE(p->send(c.bytes, c.binary));
  for (auto& c : cases) {
    auto back = p->read();
    ASSERT_TRUE(back) << c.bytes.size();
    EXPECT_EQ(back->binary, c.binary) << c.bytes.size();
    EXPECT_TRUE(back->bytes == c.bytes) << c.bytes.size() << " bytes came back as " << back->bytes.size();
  }
  ASSERT_TRUE(p->sendFragments({"frag", "men", "ted"}));
  auto whole = p->read();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes, "fragmented");

  auto fragments = relay(tagged("/fragments"));
  auto text = fragments->read(), binary = fragments->read();
  ASSERT_TRUE(text && binary);
  EXPECT_EQ(text->bytes, "fragmented");
  EXPECT_FALSE(text->binary);
  EXPECT_EQ(binary->bytes, std::string("\x00\x01\x02\x03\x04", 5));
  EXPECT_TRUE(binary->binary);
}

// Codes and reasons cross both ways; a target gone without a close is 1011
// with the cause for the page, and a page gone without one the same for the
// target.
TEST_F(WsRelay, ClosesCrossBothWays) {
  std::string path = tagged("/echo");
  relay(path)->close(4001, "bye now");
  EXPECT_EQ(closeLine(path), "close " + path + " 4001 bye now");

  EXPECT_EQ(relay(tagged("/close/4002/done-here"))->readClose(), (std::pair<int, std::string>{4002, "done-here"}));

  auto cut = relay(tagged("/abort"))->readClose();
  EXPECT_EQ(cut.first, 1011);
  EXPECT_TRUE(cut.second.starts_with("the target's connection ended without a closing handshake")) << cut.second;

  std::string left = tagged("/echo");
  relay(left)->reset();
  EXPECT_TRUE(closeLine(left).starts_with("close " + left + " 1011 the page's connection ended")) << closeLine(left);
}

// maxMessageBytes bounds a message either way (1009 for both sides), and
// what the target sends before the page comes; idleTimeoutMs closes a
// silent relay with 1000 and not a busy one.
TEST_F(WsRelay, BoundsCloseBothSides) {
  std::string up = tagged("/echo");
  auto p = relay(up, ",\"maxMessageBytes\":1000");
  ASSERT_TRUE(p->send(std::string(1000, 'a')));
  EXPECT_EQ(p->read()->bytes.size(), 1000u);
  ASSERT_TRUE(p->send(std::string(1001, 'a')));
  EXPECT_EQ(p->readClose().first, 1009);
  EXPECT_TRUE(closeLine(up).starts_with("close " + up + " 1009")) << closeLine(up);

  std::string down = tagged("/sized/1/1001");
  EXPECT_EQ(relay(down, ",\"maxMessageBytes\":1000")->readClose().first, 1009);
  EXPECT_TRUE(closeLine(down).starts_with("close " + down + " 1009")) << closeLine(down);

  std::string early = tagged("/sized/4/1000");
  std::string ticket = openTicket(early, ",\"maxMessageBytes\":3000");
  EXPECT_TRUE(closeLine(early).starts_with("close " + early + " 1009")) << closeLine(early);
  EXPECT_EQ(page(ticket)->readClose().first, 1009);

  std::string idle = tagged("/echo");
  auto quiet = relay(idle, ",\"idleTimeoutMs\":300");
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(120ms);
    ASSERT_TRUE(quiet->send("still here"));
    EXPECT_EQ(quiet->read()->bytes, "still here");
  }
  EXPECT_EQ(quiet->readClose().first, 1000);
  EXPECT_TRUE(closeLine(idle).starts_with("close " + idle + " 1000")) << closeLine(idle);
}

TEST_F(WsRelay, WhatTheTargetSaysBeforeThePageComesIsKept) {
  std::string ticket = openTicket(tagged("/hello/3"));
  std::this_thread::sleep_for(300ms);
  auto p = page(ticket);
  ASSERT_TRUE(p->open());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p->read()->bytes, "hello " + std::to_string(i));
  ASSERT_TRUE(p->send("and now"));
  EXPECT_EQ(p->read()->bytes, "and now");
}

// No ticket, an unknown, a used or another origin's: 403 before any
// upgrade, with the cross-origin fields and the reason; what is no upgrade
// is a 400 and leaves the ticket good.
TEST_F(WsRelay, TicketsAreSpentOnceByTheirOrigin) {
  std::string ticket = openTicket(tagged("/echo"));
  auto plain = qvtest::exchange(agent_.port, "GET /api/ws?ticket=" + ticket + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                 std::to_string(agent_.port) + "\r\nOrigin: " + kOrigin + "\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400) << plain->raw;
  auto stranger = qvtest::exchange(agent_.port, upgradeHead(agent_.port, "/api/ws?ticket=" + ticket,
                                                            "http://localhost:4000"));
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 403);
  EXPECT_NE(stranger->body.find("another origin"), std::string::npos) << stranger->body;
  auto rightful = page(ticket);
  EXPECT_TRUE(rightful->open()) << rightful->status();

  struct Case {
    std::string target, error;
  };
  const std::vector<Case> cases = {
      {"/api/ws", "No relay ticket."},
      {"/api/ws?ticket=", "No relay ticket."},
      {"/api/ws?ticket=" + ticket, "Unknown, used or expired relay ticket."},
      {"/api/ws?ticket=" + std::string(48, '0'), "Unknown, used or expired relay ticket."},
  };
  for (auto& c : cases) {
    auto r = qvtest::exchange(agent_.port, upgradeHead(agent_.port, c.target, kOrigin));
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 403) << c.target;
    EXPECT_EQ(r->body, "{\"error\":\"" + c.error + "\"}\n") << c.target;
    EXPECT_EQ(r->header("Access-Control-Allow-Origin").value_or(""), kOrigin) << c.target;
    EXPECT_EQ(r->header("Access-Control-Allow-Private-Network").value_or(""), "true") << c.target;
  }
  EXPECT_TRUE(rightful->send("still mine"));
  EXPECT_EQ(rightful->read()->bytes, "still mine");
}

TEST_F(WsRelay, AnExpiredTicketIsRefusedAndItsTargetClosed) {
  auto agent = qvtest::startAgent({{"QV_WS_TICKET_MS", "200"}});
  std::string path = tagged("/echo");
  std::string json = "{\"url\":\"" + target_->url(path) + "\"}";
  auto opened = qvtest::exchange(agent.port, "POST /api/ws HTTP/1.1\r\nHost: x\r\nOrigin: " + kOrigin +
                                                 "\r\nX-QV-Token: " + qvtest::kToken + "\r\nContent-Length: " +
                                                 std::to_string(json.size()) + "\r\n\r\n" + json);
  ASSERT_TRUE(opened && opened->status == 200);
  EXPECT_EQ(closeLine(path), "close " + path + " 1001 the page did not come for the relay");
  auto late = qvtest::exchange(agent.port, upgradeHead(agent.port, "/api/ws?ticket=" + member(opened->body, "ticket"),
                                                       kOrigin));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 403);
}

// A page that reads nothing while the target sends a gigabyte: the agent
// stops reading the target, and its memory stays where it was.
TEST_F(WsRelay, APageThatDoesNotReadHoldsTheTargetBack) {
  std::string path = tagged("/flood/" + std::to_string(1ull << 30));
  auto p = relay(path);
  std::this_thread::sleep_for(1000ms);
  long before = qvtest::usageOf(agent_.process->pid()).rssAnonKiB;
  std::this_thread::sleep_for(2000ms);
  long after = qvtest::usageOf(agent_.process->pid()).rssAnonKiB;
  std::string sent = target_->lastLine("sent " + path);
  std::size_t sentBytes = sent.empty() ? 0 : std::stoull(sent.substr(sent.rfind(' ') + 1));
  EXPECT_LT(sentBytes, std::size_t{64} << 20) << sent;
  if (memoryReadable()) {
    EXPECT_LT(after - before, 4096) << before << " KiB, then " << after << " KiB";
  }
  // It still flows when the page reads.
  for (int i = 0; i < 200; ++i) {
    auto m = p->read();
    ASSERT_TRUE(m && m->binary && m->bytes.size() == 65536);
  }
  p->reset();
  EXPECT_FALSE(closeLine(path).empty());
}

// A thousand relays opened, used and closed, twenty at a time: the agent's
// memory comes back to within 2 MiB of where it stood.
TEST_F(WsRelay, AThousandRelaysGiveTheirMemoryBack) {
  auto round = [&](int relays) {
    for (int done = 0; done < relays; done += 20) {
      std::vector<std::unique_ptr<qvtest::WsPage>> pages;
      for (int i = 0; i < 20; ++i) pages.push_back(relay("/echo"));
      for (auto& p : pages) ASSERT_TRUE(p->send(std::string(1000, 'r'), true));
      for (auto& p : pages) ASSERT_TRUE(p->read());
      for (auto& p : pages) p->close(1000);
    }
  };
  round(100);
  std::this_thread::sleep_for(1500ms);
  long before = qvtest::usageOf(agent_.process->pid()).rssAnonKiB;
  round(1000);
  std::this_thread::sleep_for(1500ms);
  long after = qvtest::usageOf(agent_.process->pid()).rssAnonKiB;
  if (memoryReadable()) {
    EXPECT_LT(after - before, 2048) << before << " KiB, then " << after << " KiB\n"
                                    << qvtest::anonMappings(agent_.process->pid());
  }
}

// The page leaving, with a close or a reset, ends the target's connection
// about as soon as a close the page sends crosses; and the other way round.
TEST_F(WsRelay, EitherSideLeavingEndsTheOther) {
  auto timeToClose = [&](bool reset) {
    std::string path = tagged("/echo");
    auto p = relay(path);
    EXPECT_TRUE(p->send("x"));
    EXPECT_TRUE(p->read());
    auto start = Clock::now();
    if (reset)
      p->reset();
    else
      p->close(1000);
    EXPECT_FALSE(closeLine(path).empty());
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  std::vector<double> closes, resets;
  for (int i = 0; i < 5; ++i) {
    closes.push_back(timeToClose(false));
    resets.push_back(timeToClose(true));
  }
  double baseline = qvtest::percentile(closes, 50);
  EXPECT_LE(qvtest::percentile(resets, 50), qvtest::quickBoundMs(baseline)) << "closes take " << baseline << " ms";
}

}  // namespace
