// The relay between two real WebSocket sides over TCP: the target is the
// tests' python3-websockets server reached by the agent's Beast client side,
// the page is the agent's Beast server side on a socket of the test's, which
// a Beast client (the browser) opens. Page and target live on different io
// threads, as they may in the agent.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <string>
#include <thread>

#include "platform/http/websocket/tcp_side.hpp"
#include "platform/http/websocket/ws_relay.hpp"
#include "ws_target.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// An io_context run by a thread of its own.
struct IoThread {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};
  ~IoThread() {
    work.reset();
    ctx.stop();
    thread.join();
  }
};

using Browser = websocket::stream<tcp::socket>;

struct Message {
  std::string bytes;
  bool binary = false;
};

Message readMessage(Browser& browser) {
  beast::flat_buffer buffer;
  browser.read(buffer);
  return {beast::buffers_to_string(buffer.data()), browser.got_binary()};
}

// The close the browser got, after whatever messages came before it; code
// 1006 when the connection ended without one.
websocket::close_reason readClose(Browser& browser) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    browser.read(buffer, ec);
    if (ec == websocket::error::closed) return browser.reason();
    if (ec) return websocket::close_reason(websocket::close_code::abnormal);
    buffer.consume(buffer.size());
  }
}

std::string reasonOf(const websocket::close_reason& why) { return std::string(why.reason.data(), why.reason.size()); }

class WsRelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { target_ = new qvtest::WsTarget; }
  static void TearDownTestSuite() {
    delete target_;
    target_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(target_->port(), 0) << "the python3-websockets target did not start"; }
  void TearDown() override {
    // Every relay's sides are done and dropped once both its ends are.
    for (int i = 0; i < 500 && qv::WsRelay::running() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(qv::WsRelay::running(), 0u);
  }

  // A unique path, so that the target's log tells this connection apart.
  static std::string tagged(const std::string& path) {
    static int n = 0;
    return path + "?c=" + std::to_string(++n);
  }

  qv::WsRelay openRelay(const std::string& path, qv::RelayLimits limits = {}) {
    int port = target_->port();
    auto opened = asio::co_spawn(
        targetIo_.ctx,
        [port, path]() -> asio::awaitable<std::unique_ptr<qv::WsSide>> {
          tcp::socket socket(co_await asio::this_coro::executor);
          co_await socket.async_connect({kLoopback, static_cast<unsigned short>(port)}, asio::use_awaitable);
          qv::error_code ec;
          auto side = co_await qv::connectClient(std::move(socket), "127.0.0.1:" + std::to_string(port), path, {}, ec);
          co_return side;
        },
        asio::use_future);
    auto side = opened.get();
    if (!side) throw std::runtime_error("the target refused " + path);
    return qv::WsRelay(std::move(side), limits);
  }

  // The page's side joins the relay as the browser opens it.
  std::unique_ptr<Browser> joinBrowser(qv::WsRelay relay) {
    tcp::acceptor acceptor(pageIo_.ctx, {kLoopback, 0});
    auto accepted = asio::co_spawn(
        pageIo_.ctx,
        [&acceptor, relay]() mutable -> asio::awaitable<void> {
          auto socket = co_await acceptor.async_accept(asio::use_awaitable);
          auto side = std::make_unique<qv::TcpSide>(std::move(socket));
          co_await side->stream().async_accept(asio::use_awaitable);
          relay.join(std::move(side));
        },
        asio::use_future);
    auto browser = std::make_unique<Browser>(browserIo_);
    browser->read_message_max(64 << 20);
    browser->next_layer().connect({kLoopback, acceptor.local_endpoint().port()});
    browser->handshake("127.0.0.1", "/");
    accepted.get();
    return browser;
  }

  static qvtest::WsTarget* target_;
  IoThread pageIo_, targetIo_;
  asio::io_context browserIo_;
};

qvtest::WsTarget* WsRelayTest::target_ = nullptr;

// Text stays text and binary binary, unchanged, whole and in order, from a
// byte to a 16 MiB message, and a message the browser sends in fragments
// comes back whole.
TEST_F(WsRelayTest, MessagesCrossBothWaysWholeAndInOrder) {
  auto browser = joinBrowser(openRelay(tagged("/echo")));
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::vector<Message> cases = {
      {"hello", false}, {"", false}, {"", true}, {all, true}, {"\xc3\xa9t\xc3\xa9", false},
      {std::string(16 << 20, 'b'), true}, {std::string(3 << 20, 't'), false}, {std::string(70000, 'x'), true},
  };
  for (const auto& c : cases) {
    browser->binary(c.binary);
    browser->write(asio::buffer(c.bytes));
  }
  for (const auto& c : cases) {
    Message back = readMessage(*browser);
    EXPECT_EQ(back.binary, c.binary) << c.bytes.size();
    EXPECT_TRUE(back.bytes == c.bytes) << "a message of " << c.bytes.size() << " bytes came back as " << back.bytes.size();
  }
  browser->text(true);
  browser->write_some(false, asio::buffer(std::string("frag")));
  browser->write_some(false, asio::buffer(std::string("men")));
  browser->write_some(true, asio::buffer(std::string("ted")));
  Message back = readMessage(*browser);
  EXPECT_EQ(back.bytes, "fragmented");
  EXPECT_FALSE(back.binary);
  browser->close(websocket::close_code::normal);
}

TEST_F(WsRelayTest, FragmentedMessagesOfTheTargetArriveWhole) {
  auto browser = joinBrowser(openRelay(tagged("/fragments")));
  Message text = readMessage(*browser);
  Message binary = readMessage(*browser);
  EXPECT_EQ(text.bytes, "fragmented");
  EXPECT_FALSE(text.binary);
  EXPECT_EQ(binary.bytes, std::string("\x00\x01\x02\x03\x04", 5));
  EXPECT_TRUE(binary.binary);
  browser->close(websocket::close_code::normal);
}

// A close's code and reason reach the other side, either way.
TEST_F(WsRelayTest, CloseCodesAndReasonsCross) {
  std::string path = tagged("/echo");
  auto browser = joinBrowser(openRelay(path));
  websocket::close_reason bye;
  bye.code = 4001;
  bye.reason = "bye now";
  browser->close(bye);
  EXPECT_EQ(target_->waitForLine("close " + path), "close " + path + " 4001 bye now");

  auto second = joinBrowser(openRelay(tagged("/close/4002/done-here")));
  auto why = readClose(*second);
  EXPECT_EQ(why.code, 4002);
  EXPECT_EQ(reasonOf(why), "done-here");
}

// A side gone without a close (1006 to its peer) is told to the other as
// 1011 with the cause.
TEST_F(WsRelayTest, AConnectionEndedWithoutACloseBecomes1011) {
  auto browser = joinBrowser(openRelay(tagged("/abort")));
  auto why = readClose(*browser);
  EXPECT_EQ(why.code, 1011);
  EXPECT_NE(reasonOf(why).find("the target's connection ended"), std::string::npos) << reasonOf(why);

  std::string path = tagged("/echo");
  auto leaving = joinBrowser(openRelay(path));
  leaving->binary(false);
  leaving->write(asio::buffer(std::string("hi")));
  EXPECT_EQ(readMessage(*leaving).bytes, "hi");
  // The page's connection reset, as a closed tab's may be.
  leaving->next_layer().set_option(asio::socket_base::linger(true, 0));
  leaving->next_layer().close();
  std::string line = target_->waitForLine("close " + path);
  EXPECT_TRUE(line.starts_with("close " + path + " 1011 the page's connection ended")) << line;
}

// One message over the bound closes both sides with 1009, either way.
TEST_F(WsRelayTest, AMessageOverTheBoundClosesBothWith1009) {
  qv::RelayLimits limits;
  limits.maxMessageBytes = 1000;
  std::string path = tagged("/echo");
  auto browser = joinBrowser(openRelay(path, limits));
  browser->write(asio::buffer(std::string(1000, 'a')));
  EXPECT_EQ(readMessage(*browser).bytes.size(), 1000u);
  browser->write(asio::buffer(std::string(1001, 'a')));
  EXPECT_EQ(readClose(*browser).code, 1009);
  EXPECT_TRUE(target_->waitForLine("close " + path).starts_with("close " + path + " 1009")) << path;

  std::string big = tagged("/sized/1/5000");
  auto second = joinBrowser(openRelay(big, limits));
  EXPECT_EQ(readClose(*second).code, 1009);
  EXPECT_TRUE(target_->waitForLine("close " + big).starts_with("close " + big + " 1009"));
}

// Nothing crossing for the idle time closes both with 1000; traffic keeps a
// relay open past it.
TEST_F(WsRelayTest, AnIdleRelayClosesWith1000) {
  qv::RelayLimits limits;
  limits.idleTimeout = 300ms;
  std::string path = tagged("/echo");
  auto browser = joinBrowser(openRelay(path, limits));
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    browser->write(asio::buffer(std::string("still here")));
    EXPECT_EQ(readMessage(*browser).bytes, "still here");
  }
  auto why = readClose(*browser);
  EXPECT_EQ(why.code, 1000);
  EXPECT_TRUE(target_->waitForLine("close " + path).starts_with("close " + path + " 1000")) << path;
}

// What the target sends before the page comes is kept for it, in order; past
// the bound, the relay closes with 1009; a page that never comes closes the
// target.
TEST_F(WsRelayTest, MessagesBeforeThePageAreKeptWithinTheBound) {
  std::string path = tagged("/hello/3");
  auto relay = openRelay(path);
  std::this_thread::sleep_for(200ms);
  auto browser = joinBrowser(relay);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readMessage(*browser).bytes, "hello " + std::to_string(i));
  browser->close(websocket::close_code::normal);

  qv::RelayLimits limits;
  limits.maxMessageBytes = 3000;
  std::string over = tagged("/sized/5/1000");
  auto late = openRelay(over, limits);
  EXPECT_TRUE(target_->waitForLine("close " + over).starts_with("close " + over + " 1009")) << over;
  auto overBrowser = joinBrowser(late);
  EXPECT_EQ(readClose(*overBrowser).code, 1009);

  std::string never = tagged("/echo");
  auto forgotten = openRelay(never);
  forgotten.expire();
  EXPECT_TRUE(target_->waitForLine("close " + never).starts_with("close " + never + " 1001")) << never;
}

// A page that does not read stops the relay's reads of the target: what the
// target got out is bounded by the sockets' buffers and the relay's own
// megabyte, not by what it has to send; then everything arrives.
TEST_F(WsRelayTest, ASlowPageHoldsBackTheTarget) {
  constexpr std::size_t kTotal = 96 << 20;
  std::string path = tagged("/flood/" + std::to_string(kTotal));
  auto browser = joinBrowser(openRelay(path));
  std::this_thread::sleep_for(1500ms);
  std::string sent = target_->lastLine("sent " + path);
  std::size_t sentBytes = sent.empty() ? 0 : std::stoull(sent.substr(sent.rfind(' ') + 1));
  EXPECT_LT(sentBytes, kTotal / 3) << sent;
  std::size_t got = 0;
  for (;;) {
    Message m = readMessage(*browser);
    if (!m.binary) {
      EXPECT_EQ(m.bytes, "done");
      break;
    }
    got += m.bytes.size();
  }
  EXPECT_EQ(got, kTotal);
  browser->close(websocket::close_code::normal);
}

}  // namespace
