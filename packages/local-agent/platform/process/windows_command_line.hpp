// The Windows command line: one string, each argument quoted by the rules
// that split it back out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace qv {

// One argument as the Windows command-line rules split it back out.
std::string quoteWindowsArgument(std::string_view argument);
// The name as written, then each argument quoted, separated by blanks.
std::string windowsCommandLine(std::string_view name, const std::vector<std::string>& args);

// Whether the program found is a batch file (.bat or .cmd, in any case),
// which cmd.exe runs with its own reading of the command line.
bool isBatchFile(std::string_view path);

// For a batch file: fails with why an argument cannot go to it.
// cmd.exe reads & | < > ^ % ! " and line breaks as more than text, whatever
// the quoting, so that such an argument could run another command.
Result<void> checkBatchArguments(const std::vector<std::string>& args);

}  // namespace qv
