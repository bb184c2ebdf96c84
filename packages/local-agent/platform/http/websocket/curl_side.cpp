// The target's side over curl: the one instantiation of BeastSide for a curl
// connection, and the client's handshake with its answer kept.
#include "platform/http/websocket/curl_side.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/core/error.hpp>
#include <algorithm>

namespace qv {

template class BeastSide<CurlStream>;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

std::string joined(const std::vector<std::string>& protocols) {
  std::string text;
  for (auto& p : protocols) text.append(text.empty() ? "" : ", ").append(p);
  return text;
}

void keepAnswer(const websocket::response_type& from, TargetAnswer& answer) {
  answer.status = static_cast<int>(from.result_int());
  answer.headers.clear();
  for (auto& field : from) answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  answer.body = from.body();
}

std::string fieldOf(const TargetAnswer& answer, std::string_view name) {
  for (auto& [n, v] : answer.headers)
    if (beast::iequals(n, name)) return v;
  return {};
}

}  // namespace

asio::awaitable<std::unique_ptr<CurlSide>> handshakeWithTarget(CurlStream stream, TargetHandshake handshake,
                                                               TargetAnswer& answer) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto side = std::make_unique<CurlSide>(std::move(stream));
  auto& ws = side->stream();
  // The handshake within the exchange's time limit; Beast ends it by
  // closing the connection.
  websocket::stream_base::timeout limits;
  limits.handshake_timeout = std::max<Clock::duration>(handshake.deadline - started, std::chrono::milliseconds(1));
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  const std::string offered = joined(handshake.protocols);
  ws.set_option(websocket::stream_base::decorator([&handshake, &offered](http::request_header<>& head) {
    for (auto& [name, value] : handshake.fields) head.set(name, value);
    if (!offered.empty()) head.set(http::field::sec_websocket_protocol, offered);
  }));
  websocket::response_type got;
  auto [failure] =
      co_await ws.async_handshake(got, handshake.host, handshake.target, asio::as_tuple(asio::use_awaitable));
  // The decorator holds this frame's texts: none of it may outlive them.
  ws.set_option(websocket::stream_base::decorator([](http::request_header<>&) {}));
  if (failure == websocket::error::upgrade_declined) {
    keepAnswer(got, answer);
    co_return nullptr;
  }
  if (failure) {
    answer.timedOut = failure == beast::error::timeout;
    const std::string& curlSaid = ws.next_layer().lastError();
    answer.error = failure == http::error::body_limit
                       ? "the target's answer to the handshake has a body over " +
                             std::to_string(kRefusalBodyBound) + " bytes"
                   : !curlSaid.empty() && !answer.timedOut ? curlSaid
                                                           : failure.message();
    if (failure == http::error::end_of_stream || failure == asio::error::eof)
      answer.error = "the target closed the connection before it answered the handshake";
    co_return nullptr;
  }
  keepAnswer(got, answer);
  answer.protocol = fieldOf(answer, "Sec-WebSocket-Protocol");
  if (!answer.protocol.empty() &&
      std::find(handshake.protocols.begin(), handshake.protocols.end(), answer.protocol) == handshake.protocols.end()) {
    answer.error = "the target chose the subprotocol \"" + answer.protocol + "\", which was not offered";
    side->abort();
    co_return nullptr;
  }
  // From now on a close that is never answered still ends, and the relay
  // carries its peers' pings: the agent sends none of its own.
  limits.handshake_timeout = std::chrono::seconds(15);
  ws.set_option(limits);
  co_return side;
}

}  // namespace qv
