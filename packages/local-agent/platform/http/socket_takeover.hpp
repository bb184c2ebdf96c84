// A connection's socket handed over to the handler of a request that it
// upgrades (a WebSocket's): from then on the socket is the handler's alone.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace qv {

class SocketTakeover {
 public:
  virtual ~SocketTakeover() = default;
  // The socket, once, for a handler that decided to accept the upgrade. The
  // server then forgets the connection: it writes no reply, and its limits,
  // keep-alive and counts let go. Empty when it cannot be handed over: taken
  // already, or bytes past the head were read (a body, a pipelined request),
  // which an upgrade's peer never sends before the answer.
  virtual std::optional<boost::asio::ip::tcp::socket> takeSocket() = 0;
};

}  // namespace qv
