// The WebSocket sides over TCP: the one instantiation of BeastSide for a
// socket, and the two handshakes.
#include "platform/http/websocket/tcp_side.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace qv {

template class BeastSide<asio::ip::tcp::socket>;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// No keep-alive pings from the agent: a relay carries the pings of its peers.
// The closing handshake is bounded, so a peer that never answers a close
// still lets its connection go.
void applyTimeouts(TcpSide::Stream& ws) {
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = std::chrono::seconds(15);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
}

}  // namespace

asio::awaitable<std::unique_ptr<TcpSide>> acceptUpgrade(asio::ip::tcp::socket socket, const Request& request,
                                                        std::string protocol, const HeaderMap& fields,
                                                        error_code& ec) {
  http::request<http::empty_body> head;
  head.method_string(request.method);
  head.target(request.target);
  head.version(request.versionMajor * 10 + request.versionMinor);
  for (auto& [name, value] : request.headers) head.insert(name, value);

  auto side = std::make_unique<TcpSide>(std::move(socket));
  auto& ws = side->stream();
  applyTimeouts(ws);
  ws.set_option(websocket::stream_base::decorator([protocol, fields](http::response_header<>& answer) {
    for (const auto& field : fields.fields()) answer.set(field.first, field.second);
    if (!protocol.empty()) answer.set(http::field::sec_websocket_protocol, protocol);
  }));
  auto [failure] = co_await ws.async_accept(head, asio::as_tuple(asio::use_awaitable));
  ec = failure;
  if (failure) co_return nullptr;
  co_return side;
}

asio::awaitable<std::unique_ptr<TcpSide>> connectClient(asio::ip::tcp::socket socket, std::string host,
                                                        std::string target,
                                                        std::vector<std::pair<std::string, std::string>> fields,
                                                        error_code& ec) {
  auto side = std::make_unique<TcpSide>(std::move(socket));
  auto& ws = side->stream();
  applyTimeouts(ws);
  ws.set_option(websocket::stream_base::decorator([fields = std::move(fields)](http::request_header<>& head) {
    for (auto& [name, value] : fields) head.set(name, value);
  }));
  websocket::response_type answer;
  auto [failure] = co_await ws.async_handshake(answer, host, target, asio::as_tuple(asio::use_awaitable));
  ec = failure;
  if (failure) co_return nullptr;
  co_return side;
}

}  // namespace qv
