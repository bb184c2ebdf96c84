// The state folder on Linux and macOS, and its 0700 permissions.
#include "platform/state/state_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/base/environment.hpp"

namespace qv {

Result<std::filesystem::path> agentStateFolder() {
  std::string home = environmentText("HOME");
#if defined(__APPLE__)
  if (home.empty() || home[0] != '/') return Failure{"HOME is not set to an absolute folder"};
  return std::filesystem::path(home) / "Library" / "Application Support" / "Quorvik Agent";
#else
  // A relative XDG_STATE_HOME is to be ignored, as the base-directory rules say.
  std::string state = environmentText("XDG_STATE_HOME");
  if (!state.empty() && state[0] == '/') return std::filesystem::path(state) / "quorvik-agent";
  if (home.empty() || home[0] != '/') return Failure{"neither XDG_STATE_HOME nor HOME is set to an absolute folder"};
  return std::filesystem::path(home) / ".local" / "state" / "quorvik-agent";
#endif
}

Result<void> makePrivateFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return Failure{"cannot make " + folder.parent_path().string() + ": " + ec.message()};
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return Failure{"cannot make " + folder.string() + ": " + std::strerror(errno)};
  // A folder that was there already (made by hand, or by an older build) is
  // narrowed too: the file in it is what lets a page act for the user.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Failure{folder.string() + " is not a folder"};
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return Failure{"cannot make " + folder.string() + " private: " + std::strerror(errno)};
  return {};
}

std::string pathText(const std::filesystem::path& path) { return path.string(); }

}  // namespace qv
