// Preloaded into the agent to make the system random source fail.
#include <cerrno>
#include <sys/types.h>

extern "C" ssize_t getrandom(void*, size_t, unsigned int) {
  errno = ENOSYS;
  return -1;
}
