// Limits of the agent's own process.
#include "platform/process/process_limits.hpp"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace qv {

void raiseOpenFileLimit() {
#if !defined(_WIN32)
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
#if defined(__APPLE__)
  // macOS refuses a soft limit above OPEN_MAX even when the hard one is unlimited.
  if (limit.rlim_cur > OPEN_MAX) limit.rlim_cur = OPEN_MAX;
#endif
  setrlimit(RLIMIT_NOFILE, &limit);
#endif
}

}  // namespace qv
