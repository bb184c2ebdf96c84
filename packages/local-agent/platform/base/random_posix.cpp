// The system's random source: getrandom on Linux, arc4random_buf on macOS.
#include "platform/base/random.hpp"

#include <cerrno>
#include <cstdlib>  // arc4random_buf on macOS

#if !defined(__APPLE__)
#include <sys/random.h>
#endif

namespace qv {

bool fillRandom(std::span<unsigned char> out) {
#if defined(__APPLE__)
  // It cannot fail, and takes any length at once.
  arc4random_buf(out.data(), out.size());
  return true;
#else
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
#endif
}

}  // namespace qv
