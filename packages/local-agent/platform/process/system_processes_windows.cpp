// tasklist and taskkill.
#include "platform/process/system_processes.hpp"

namespace qv {

const ProgramCall& processListCall() {
  static const ProgramCall call{"tasklist", {"/FO", "CSV", "/NH"}};
  return call;
}

// taskkill judges the pid itself and says why it refused one.
Result<ProgramCall> processKillCall(const std::string& pid) {
  return ProgramCall{"taskkill", {"/F", "/PID", pid}};
}

}  // namespace qv
