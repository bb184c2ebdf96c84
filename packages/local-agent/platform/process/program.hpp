// Finding and running a program by name, without a shell, capturing what it
// writes. One interface; the running itself differs by platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/asio.hpp"

namespace qv {

struct ProgramOutcome {
  std::string output;  // the captured bytes, also when the run failed
  std::string error;   // empty when the program started and ended with code 0
  bool ok() const { return error.empty(); }
};

// What becomes of the program's standard error: read to its end and dropped,
// or merged into standard output in the order of writing.
enum class ErrorStream { drop, merge };

// Looks the program up afresh, starts it and completes, on the awaiting
// coroutine's own executor, when it has ended and its pipes are closed.
// Standard input is the null device. The start, the reading and the waiting
// happen on the launcher (launcher.hpp), through its reactor: no child has a
// thread of its own, so hundreds of them cost descriptors, not threads.
asio::awaitable<ProgramOutcome> runProgram(std::string name, std::vector<std::string> args, ErrorStream errors);

// The same from code that is not a coroutine, blocking the calling thread
// until the program has ended.
ProgramOutcome runProgramBlocking(const std::string& name, const std::vector<std::string>& args,
                                  ErrorStream errors);

// "exit status N" for codes below 65536, "exit status 0x..." above.
std::string exitStatusText(unsigned long code);

}  // namespace qv
