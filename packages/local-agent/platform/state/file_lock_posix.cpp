// The lock between processes on POSIX: flock on a 0600 lock file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/state/file_lock.hpp"

namespace qv {

Result<FileLock> FileLock::acquire(const std::filesystem::path& lockFile) {
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Failure{"cannot open " + lockFile.string() + ": " + std::strerror(errno)};
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Failure failure{"cannot lock " + lockFile.string() + ": " + std::strerror(errno)};
    ::close(fd);
    return failure;
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));  // closing lets go of the lock
}

}  // namespace qv
