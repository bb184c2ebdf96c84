// The WebSocket sides over a TCP socket: the page's, on the socket the server
// handed over, and a client's, for tests and benchmarks that reach a server
// on the machine directly.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/header_map.hpp"
#include "platform/http/http_message.hpp"
#include "platform/http/websocket/beast_side.hpp"

namespace qv {

using TcpSide = BeastSide<asio::ip::tcp::socket>;
extern template class BeastSide<asio::ip::tcp::socket>;

// Answers the request's upgrade with a 101 on the socket: `protocol` (empty:
// none) is the subprotocol chosen, `fields` go into the answer besides the
// handshake's own (Beast names itself the Server unless they name one).
// Null, with ec set, when the request is no upgrade Beast accepts or the
// write failed.
asio::awaitable<std::unique_ptr<TcpSide>> acceptUpgrade(asio::ip::tcp::socket socket, const Request& request,
                                                        std::string protocol, const HeaderMap& fields,
                                                        error_code& ec);

// The client's handshake on a connected socket: `host` and `target` as the
// request line and Host name them, with fields of the caller's (a
// subprotocol, an Origin). Null, with ec set, when the server refused.
asio::awaitable<std::unique_ptr<TcpSide>> connectClient(
    asio::ip::tcp::socket socket, std::string host, std::string target,
    std::vector<std::pair<std::string, std::string>> fields, error_code& ec);

}  // namespace qv
