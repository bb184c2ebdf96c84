// The tests' page WebSocket: Beast's client over a blocking socket.
#include "ws_page.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace qvtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct WsPage::Impl {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
  websocket::response_type answer;
  bool open = false;
};

WsPage::WsPage(int port, const std::string& target, const std::vector<std::pair<std::string, std::string>>& fields)
    : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  impl_->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return;
  impl_->ws.read_message_max(std::uint64_t{512} << 20);
  impl_->ws.set_option(websocket::stream_base::decorator([fields](websocket::request_type& head) {
    for (auto& [name, value] : fields) head.set(name, value);
  }));
  impl_->ws.handshake(impl_->answer, "127.0.0.1:" + std::to_string(port), target, ec);
  impl_->open = !ec;
}

WsPage::~WsPage() = default;

bool WsPage::open() const { return impl_->open; }
int WsPage::status() const { return impl_->answer.result_int(); }
std::string WsPage::answerField(const std::string& name) const {
  return std::string(impl_->answer[name]);
}
std::string WsPage::answerBody() const { return impl_->answer.body(); }

bool WsPage::send(const std::string& bytes, bool binary) {
  beast::error_code ec;
  impl_->ws.binary(binary);
  impl_->ws.write(asio::buffer(bytes), ec);
  return !ec;
}

bool WsPage::sendFragments(const std::vector<std::string>& parts, bool binary) {
  beast::error_code ec;
  impl_->ws.binary(binary);
  for (std::size_t i = 0; i < parts.size() && !ec; ++i) impl_->ws.write_some(i + 1 == parts.size(), asio::buffer(parts[i]), ec);
  return !ec;
}

std::optional<WsPage::Message> WsPage::read() {
  beast::flat_buffer buffer;
  beast::error_code ec;
  impl_->ws.read(buffer, ec);
  if (ec) return std::nullopt;
  return Message{beast::buffers_to_string(buffer.data()), impl_->ws.got_binary()};
}

std::pair<int, std::string> WsPage::readClose() {
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    impl_->ws.read(buffer, ec);
    if (ec == websocket::error::closed) {
      const auto& why = impl_->ws.reason();
      return {why.code, std::string(why.reason.data(), why.reason.size())};
    }
    if (ec) return {1006, ec.message()};
    buffer.consume(buffer.size());
  }
}

void WsPage::close(int code, const std::string& reason) {
  websocket::close_reason why;
  why.code = static_cast<std::uint16_t>(code);
  why.reason = reason;
  beast::error_code ec;
  impl_->ws.close(why, ec);
}

void WsPage::reset() {
  beast::error_code ec;
  impl_->ws.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
  impl_->ws.next_layer().close(ec);
}

}  // namespace qvtest
