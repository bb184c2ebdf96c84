// Options every socket of the agent gets, accepted or opened.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#endif

namespace qv {

// Children the agent starts must not inherit its connections.
template <class NativeSocket>
void setCloseOnExec(NativeSocket socket) {
#if defined(_WIN32)
  SOCKET handle = socket;
  SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
#else
  int flags = ::fcntl(socket, F_GETFD);
  if (flags >= 0) ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
#endif
}

}  // namespace qv
