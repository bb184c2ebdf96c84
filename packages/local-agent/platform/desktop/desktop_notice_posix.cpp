// Desktop notices through notify-send, when PATH has it: a child of the
// launcher, never awaited by the caller.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>

#include "platform/desktop/desktop_notice.hpp"
#include "platform/process/launcher.hpp"
#include "platform/process/program_lookup.hpp"

namespace qv {

namespace {

constexpr const char* kProgram = "notify-send";

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Notification servers read the text as a small markup language; the page's
// own words in it are shown as written.
std::string escapedMarkup(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '&') escaped += "&amp;";
    else if (c == '<') escaped += "&lt;";
    else if (c == '>') escaped += "&gt;";
    else escaped += c;
  }
  return escaped;
}

}  // namespace

DesktopNotifier desktopNotifier() {
  const char* path = std::getenv("PATH");
  if (!lookupPosix(kProgram, path ? path : "", isExecutableFile)) return {};
  return [](const std::string& title, const std::string& text) {
    // "--" first: no word of a page's can be read as an option.
    std::vector<std::string> args = {"--app-name=Quorvik Agent", "--", title, escapedMarkup(text)};
    asio::co_spawn(launcher(), runChild(kProgram, std::move(args), ErrorStream::drop), asio::detached);
  };
}

}  // namespace qv
