// The SHA-256 of some bytes, by the system's own implementation (OpenSSL's
// libcrypto on POSIX, CryptoAPI on Windows).
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qv {

using Sha256 = std::array<unsigned char, 32>;

// Nothing when the system's implementation cannot be had.
std::optional<Sha256> sha256Of(std::string_view bytes);

}  // namespace qv
