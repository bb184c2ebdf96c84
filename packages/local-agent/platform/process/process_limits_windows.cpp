// Limits of the agent's own process on Windows.
#include "platform/process/process_limits.hpp"

namespace qv {

// Sockets and handles have no per-process limit to raise.
void raiseOpenFileLimit() {}

}  // namespace qv
