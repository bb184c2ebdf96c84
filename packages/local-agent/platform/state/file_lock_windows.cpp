// The lock between processes on Windows: LockFileEx on a lock file.
#include <windows.h>

#include "platform/state/file_lock.hpp"
#include "platform/state/state_folder.hpp"

namespace qv {

// All three share modes are given so that a second process can open the file too and then wait in
// LockFileEx, instead of failing at the open.
Result<FileLock> FileLock::acquire(const std::filesystem::path& lockFile) {
  HANDLE file = CreateFileW(lockFile.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return Failure{"cannot open " + pathText(lockFile) + ": error " + std::to_string(GetLastError())};
  // Zeroed, so the locked range is one byte at offset 0.
  OVERLAPPED at{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    Failure failure{"cannot lock " + pathText(lockFile) + ": error " + std::to_string(GetLastError())};
    CloseHandle(file);
    return failure;
  }
  return FileLock(reinterpret_cast<std::intptr_t>(file));
}

FileLock::~FileLock() {
  // A moved-from lock holds kNone and must not release what its successor owns.
  if (handle_ == kNone) return;
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  // The range must match the one locked in acquire.
  UnlockFileEx(file, 0, 1, 0, &at);
  CloseHandle(file);
}

}  // namespace qv
