// Socket options on POSIX systems.
#include "platform/http/socket_options.hpp"

#include <fcntl.h>

namespace qv {

void setCloseOnExec(asio::ip::tcp::socket::native_handle_type socket) {
  int flags = ::fcntl(socket, F_GETFD);
  if (flags >= 0) ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
}

// SO_REUSEADDR only lets the bind pass connections still in TIME_WAIT; a
// second listener on the port is refused all the same.
void setExclusivePort(asio::ip::tcp::acceptor& acceptor) {
  error_code ignored;
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ignored);
}

}  // namespace qv
