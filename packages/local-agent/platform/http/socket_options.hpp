// Options every socket of the agent gets, accepted or opened.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace qv {

// Children the agent starts must not inherit its connections.
inline void setCloseOnExec([[maybe_unused]] int fd) {
#ifndef _WIN32
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
#endif
}

}  // namespace qv
