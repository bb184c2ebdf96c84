// Where a program named without a directory is found, by the rules of each
// platform: the path to run, or the error text. Pure, so that both
// platforms' rules are tested everywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace qv {

// The lookup through PATH on POSIX systems. A match through an empty or
// relative entry is refused rather than run from the current directory.
Result<std::string> lookupPosix(std::string_view name, std::string_view pathVariable,
                                const std::function<bool(const std::string&)>& isExecutable);

// The lookup on Windows: the current directory (unless
// NoDefaultCurrentDirectoryInExePath exists), then PATH, each with the
// extensions of PATHEXT. A match in the current directory or through a
// relative entry is refused unless the PATH match is the same file.
struct WindowsLookupInput {
  std::string_view name;
  std::string_view pathVariable;
  std::string_view pathextVariable;
  bool skipCurrentDirectory = false;
};
Result<std::string> lookupWindows(const WindowsLookupInput& input,
                                  const std::function<bool(const std::string&)>& isFile,
                                  const std::function<bool(const std::string&, const std::string&)>& sameFile);

}  // namespace qv
