// ps and kill.
#include "platform/process/system_processes.hpp"

namespace qv {

const ProgramCall& processListCall() {
  static const ProgramCall call{
      "ps", {"-A", "-o", "pid=", "-o", "ppid=", "-o", "user=", "-o", "rss=", "-o", "comm="}};
  return call;
}

// kill reads 0 and negative numbers as process groups (the agent's own among
// them), so only 1 to 2147483647 in plain digits passes, without its zeros.
Result<ProgramCall> processKillCall(const std::string& pid) {
  auto refused = [] { return Failure{"not a pid from 1 to 2147483647"}; };
  if (pid.empty()) return refused();
  unsigned long long value = 0;
  for (char c : pid) {
    if (c < '0' || c > '9') return refused();
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 2147483647ULL) return refused();
  }
  if (value == 0) return refused();
  return ProgramCall{"kill", {"-s", "KILL", std::to_string(value)}};
}

}  // namespace qv
