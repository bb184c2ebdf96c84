// Socket options on Windows.
#include "platform/http/socket_options.hpp"

#include <winsock2.h>
#include <windows.h>

namespace qv {

void setCloseOnExec(asio::ip::tcp::socket::native_handle_type socket) {
  SOCKET handle = socket;
  SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

// The default bind rules already do both: a second bind to the address is
// refused unless the first opted into sharing. SO_REUSEADDR would let two
// listeners share the port, and SO_EXCLUSIVEADDRUSE refuses the bind while
// connections accepted on the old listener linger.
void setExclusivePort(asio::ip::tcp::acceptor&) {}

}  // namespace qv
