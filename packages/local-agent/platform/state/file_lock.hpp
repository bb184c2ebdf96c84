// An exclusive lock between processes, held on a lock file while the object
// lives. The system lets go when the process ends, so a crash never leaves
// the lock held.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/base/result.hpp"

namespace qv {

class FileLock {
 public:
  // Makes the lock file when needed and waits for the lock.
  static Result<FileLock> acquire(const std::filesystem::path& lockFile);

  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a descriptor, or a HANDLE
};

}  // namespace qv
