// Pairing ids, codes and tokens from the system's random source.
#include "agent/pairing_secrets.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "platform/base/ascii.hpp"
#include "platform/base/random.hpp"

namespace qv {

Result<std::string> randomHexText(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (!fillRandom(raw)) return Failure{"the system random source failed"};
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) appendHex(out, b, 2);
  return out;
}

Result<std::string> randomPairingCode() {
  // 2^32 is not a multiple of a million: values past the last whole multiple
  // are drawn again, so that no code is likelier than another.
  constexpr std::uint32_t kCodes = 1000000;
  constexpr std::uint32_t kLimit = UINT32_MAX - (UINT32_MAX % kCodes + 1) % kCodes;
  for (;;) {
    std::array<unsigned char, 4> raw{};
    if (!fillRandom(raw)) return Failure{"the system random source failed"};
    std::uint32_t value = std::uint32_t(raw[0]) << 24 | std::uint32_t(raw[1]) << 16 | std::uint32_t(raw[2]) << 8 | raw[3];
    if (value > kLimit) continue;
    value %= kCodes;
    std::string code(6, '0');
    for (int i = 5; i >= 0; --i, value /= 10) code[i] = static_cast<char>('0' + value % 10);
    return code;
  }
}

std::string spacedPairingCode(std::string_view code) {
  if (code.size() != 6) return std::string(code);
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

std::string typedPairingCode(std::string_view typed) {
  std::string out;
  for (char c : typed)
    if (c != ' ') out.push_back(c);
  return out;
}

}  // namespace qv
