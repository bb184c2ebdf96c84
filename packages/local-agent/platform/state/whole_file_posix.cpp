// Replacing a state file whole on POSIX: a 0600 temporary file, fsync, rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/state/state_folder.hpp"
#include "platform/state/whole_file.hpp"

namespace qv {

namespace {

Failure failed(const std::string& what, const std::filesystem::path& path) {
  return Failure{what + " " + path.string() + ": " + std::strerror(errno)};
}

}  // namespace

Result<void> replaceFileWhole(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  // Writers take the state's lock, so one temporary name serves; one left by
  // a crash is simply written over.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed("cannot write", temporary);
  auto give_up = [&](const char* what) {
    Failure failure = failed(what, temporary);
    ::close(fd);
    ::unlink(temporary.c_str());
    return failure;
  };
  // A file left by a crash keeps its old mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) return give_up("cannot set the permissions of");
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return give_up("cannot write");
    done += static_cast<std::size_t>(n);
  }
  // On the disk before the rename, so a crash leaves the old file or the new.
  if (::fsync(fd) != 0) return give_up("cannot flush");
  if (::close(fd) != 0) {
    Failure failure = failed("cannot write", temporary);
    ::unlink(temporary.c_str());
    return failure;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    Failure failure = failed("cannot replace", path);
    ::unlink(temporary.c_str());
    return failure;
  }
  // The rename itself on the disk.
  int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

Result<void> renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failed("cannot rename", from);
  return {};
}

}  // namespace qv
