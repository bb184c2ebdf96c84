#include "state_folder.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace qvtest {

bool underWine() {
  const char* launcher = std::getenv("QV_AGENT_LAUNCHER");
  return launcher && *launcher;
}

std::string fileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

StateFolder::StateFolder() {
  if (underWine()) {
    const char* prefix = std::getenv("WINEPREFIX");
    const passwd* user = ::getpwuid(::getuid());
    root = fs::path(prefix ? prefix : std::string(std::getenv("HOME")) + "/.wine") / "drive_c" / "users" /
           (user ? user->pw_name : "root") / "AppData" / "Local";
    fs::remove_all(folder());
    return;
  }
  std::string pattern = (fs::temp_directory_path() / "qv-state-XXXXXX").string();
  root = ::mkdtemp(pattern.data());
}

StateFolder::~StateFolder() {
  std::error_code ec;
  fs::remove_all(underWine() ? folder() : root, ec);
}

std::map<std::string, std::string> StateFolder::env() const {
  if (underWine()) return {};
  return {{"XDG_STATE_HOME", root.string()}};
}

}  // namespace qvtest
