// A non-blocking connect, bounded: a refused connect on Windows' loopback is
// retried for about two seconds before it fails.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/desktop/port_taken.hpp"

namespace qv {

bool loopbackPortAnswers(std::uint16_t port) {
  if (port == 0) return false;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  bool answered = false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      answered = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval limit{1, 0};
      answered = select(0, nullptr, &writable, &failed, &limit) > 0 && FD_ISSET(s, &writable);
    }
    closesocket(s);
  }
  WSACleanup();
  return answered;
}

}  // namespace qv
