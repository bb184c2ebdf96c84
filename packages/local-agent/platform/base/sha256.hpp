// SHA-256 of a text, for what the agent keeps in place of a secret.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qv {

using Sha256 = std::array<unsigned char, 32>;

Sha256 sha256(std::string_view bytes);

// The same as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace qv
