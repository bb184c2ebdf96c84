// The client and the echo server of bench/ws: messages per second and one
// message's round trip, straight to the echo server and through the agent's
// relay to the same server, in one run. Beast, header-only, blocking.
// Usage: ws_probe AGENT_PORT TOKEN
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Echoes every message of every connection, a thread each.
void serve(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket(acceptor.get_executor());
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) return;
    std::thread([s = std::move(socket)]() mutable {
      try {
        s.set_option(tcp::no_delay(true));  // as servers of small messages are set up
        websocket::stream<tcp::socket> ws(std::move(s));
        ws.read_message_max(64 << 20);
        ws.accept();
        beast::flat_buffer buffer;
        for (;;) {
          ws.read(buffer);
          ws.binary(ws.got_binary());
          ws.write(buffer.data());
          buffer.consume(buffer.size());
        }
      } catch (...) {
      }
    }).detach();
  }
}

// The relay's ticket for the echo server, from the agent's open.
std::string openRelay(asio::io_context& io, int agentPort, const std::string& token, int echoPort) {
  tcp::socket s(io);
  s.connect({kLoopback, static_cast<unsigned short>(agentPort)});
  std::string json = "{\"url\":\"ws://127.0.0.1:" + std::to_string(echoPort) + "/\",\"maxMessageBytes\":67108864}";
  std::string request = "POST /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-Token: " + token +
                        "\r\nConnection: close\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
  asio::write(s, asio::buffer(request));
  std::string reply;
  beast::error_code ec;
  char chunk[4096];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    reply.append(chunk, n);
  }
  auto at = reply.find("\"ticket\":\"");
  if (at == std::string::npos) throw std::runtime_error("no ticket: " + reply);
  at += 10;
  return reply.substr(at, reply.find('"', at) - at);
}

struct Figures {
  double messagesPerSecond = 0, roundTripUs = 0;
};

Figures measure(asio::io_context& io, int port, const std::string& target, std::size_t size) {
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({kLoopback, static_cast<unsigned short>(port)});
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.read_message_max(64 << 20);
  ws.handshake("127.0.0.1:" + std::to_string(port), target);
  ws.binary(true);
  std::string message(size, 'q');
  beast::flat_buffer buffer;
  auto roundTrip = [&] {
    ws.write(asio::buffer(message));
    ws.read(buffer);
    buffer.consume(buffer.size());
  };
  for (int i = 0; i < 200; ++i) roundTrip();
  // One at a time: the median round trip.
  std::vector<double> trips;
  for (int i = 0; i < 2000; ++i) {
    auto start = Clock::now();
    roundTrip();
    trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(trips.begin(), trips.end());
  // Many in flight: a window of messages sent ahead, each echo read
  // answered by the next message (a megabyte in flight at most).
  const int count = size <= 1000 ? 100000 : 5000;
  const int window = static_cast<int>(std::min<std::size_t>(64, (1 << 20) / size));
  auto start = Clock::now();
  int sent = 0;
  for (; sent < window; ++sent) ws.write(asio::buffer(message));
  for (int got = 0; got < count; ++got) {
    ws.read(buffer);
    buffer.consume(buffer.size());
    if (sent < count) {
      ws.write(asio::buffer(message));
      ++sent;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ws.close(websocket::close_code::normal);
  return {count / seconds, trips[trips.size() / 2]};
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ws_probe AGENT_PORT TOKEN\n");
    return 2;
  }
  int agentPort = std::stoi(argv[1]);
  std::string token = argv[2];
  asio::io_context io;
  tcp::acceptor acceptor(io, {kLoopback, 0});
  int echoPort = acceptor.local_endpoint().port();
  std::thread(serve, std::ref(acceptor)).detach();
  for (std::size_t size : {std::size_t{100}, std::size_t{64 * 1024}}) {
    std::string name = size == 100 ? "100B" : "64KiB";
    // Alternating, best of three each, so that a passing load hits both.
    Figures direct, relayed;
    for (int round = 0; round < 3; ++round) {
      Figures d = measure(io, echoPort, "/", size);
      Figures r = measure(io, agentPort, "/api/ws?ticket=" + openRelay(io, agentPort, token, echoPort), size);
      direct.messagesPerSecond = std::max(direct.messagesPerSecond, d.messagesPerSecond);
      relayed.messagesPerSecond = std::max(relayed.messagesPerSecond, r.messagesPerSecond);
      direct.roundTripUs = round == 0 ? d.roundTripUs : std::min(direct.roundTripUs, d.roundTripUs);
      relayed.roundTripUs = round == 0 ? r.roundTripUs : std::min(relayed.roundTripUs, r.roundTripUs);
    }
    std::printf("%s: direct %.0f msg/s, %.1f us a round trip; relayed %.0f msg/s, %.1f us\n", name.c_str(),
                direct.messagesPerSecond, direct.roundTripUs, relayed.messagesPerSecond, relayed.roundTripUs);
    std::printf("RESULT ws_msgs_%s %.0f msg/s %.0f %.2f ratio>=0.5\n", name.c_str(), relayed.messagesPerSecond,
                direct.messagesPerSecond, relayed.messagesPerSecond / direct.messagesPerSecond);
    std::printf("RESULT ws_rtt_added_%s %.1f us %.1f - value<=100\n", name.c_str(),
                relayed.roundTripUs - direct.roundTripUs, direct.roundTripUs);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
