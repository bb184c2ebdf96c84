// The system's random source: BCryptGenRandom with the system's preferred
// generator.
#include "platform/base/random.hpp"

#include <windows.h>
#include <bcrypt.h>

namespace qv {

bool fillRandom(std::span<unsigned char> out) {
  return BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

}  // namespace qv
