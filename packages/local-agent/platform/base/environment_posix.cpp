// The process environment on POSIX systems: bytes as they are.
#include <cstdlib>

#include "platform/base/environment.hpp"

namespace qv {

std::string environmentText(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool environmentHas(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace qv
