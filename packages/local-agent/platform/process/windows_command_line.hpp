// The Windows command line: one string, each argument quoted by the rules
// that split it back out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One argument as the Windows command-line rules split it back out.
std::string quoteWindowsArgument(std::string_view argument);
// The name as written, then each argument quoted, separated by blanks.
std::string windowsCommandLine(std::string_view name, const std::vector<std::string>& args);

}  // namespace qv
