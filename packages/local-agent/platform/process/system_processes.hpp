// The system's own programs that list the processes and end one by force:
// which program, with which arguments, and which pid texts it may be given.
#pragma once

#include <string>
#include <vector>

#include "platform/base/result.hpp"

namespace qv {

struct ProgramCall {
  std::string program;
  std::vector<std::string> arguments;
};

// The program that writes one line per process.
const ProgramCall& processListCall();

// The program that ends the process with this pid by force; fails when the
// text is no pid that may be ended.
Result<ProgramCall> processKillCall(const std::string& pid);

}  // namespace qv
