// Finding and running a program by name, without a shell, capturing what it
// writes. One interface; the running itself differs by platform.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_message.hpp"

namespace qv {

struct ProgramOutcome {
  std::string output;  // the captured bytes, also when the run failed
  std::string error;   // empty when the program started and ended with code 0
  bool ok() const { return error.empty(); }
};

// What becomes of the program's standard error: read to its end and dropped,
// or merged into standard output in the order of writing.
enum class ErrorStream { drop, merge };

// Looks the program up afresh and runs it on a launcher thread, so that the
// awaiting coroutine's thread never blocks. Standard input is the null device.
asio::awaitable<ProgramOutcome> runProgram(std::string name, std::vector<std::string> args, ErrorStream errors);

// The same, blocking the calling thread; the platform's own part.
ProgramOutcome runProgramBlocking(const std::string& name, const std::vector<std::string>& args,
                                  ErrorStream errors);

// Where a program lookup ends: the path to run, or the error text.
struct LookupResult {
  std::string path;
  std::string error;
};

// The lookup through PATH on POSIX systems. A match through an empty or
// relative entry is refused rather than run from the current directory.
LookupResult lookupPosix(std::string_view name, std::string_view pathVariable,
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
LookupResult lookupWindows(const WindowsLookupInput& input, const std::function<bool(const std::string&)>& isFile,
                           const std::function<bool(const std::string&, const std::string&)>& sameFile);

// One argument as the Windows command-line rules split it back out.
std::string quoteWindowsArgument(std::string_view argument);
// The name as written, then each argument quoted, separated by blanks.
std::string windowsCommandLine(std::string_view name, const std::vector<std::string>& args);

// "exit status N" for codes below 65536, "exit status 0x..." above.
std::string exitStatusText(unsigned long code);

}  // namespace qv
