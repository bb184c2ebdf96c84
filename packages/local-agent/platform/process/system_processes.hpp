// The system's own programs that list the processes and end one by force:
// which program, with which arguments, and which pid texts it may be given.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv {

struct ProgramCall {
  std::string program;
  std::vector<std::string> arguments;
};

// The program that writes one line per process.
const ProgramCall& processListCall();

// The program that ends the process with this pid by force, or nothing when
// the text is no pid that may be ended.
std::optional<ProgramCall> processKillCall(const std::string& pid);

}  // namespace qv
