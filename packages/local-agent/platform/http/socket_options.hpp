// Options the agent's sockets get, accepted, opened or listening.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "platform/base/asio.hpp"

namespace qv {

// Children the agent starts must not inherit its connections.
void setCloseOnExec(asio::ip::tcp::socket::native_handle_type socket);

// The port is the agent's alone, and a restarted agent takes it at once,
// past the connections of the one before that linger in TIME_WAIT.
void setExclusivePort(asio::ip::tcp::acceptor& acceptor);

}  // namespace qv
