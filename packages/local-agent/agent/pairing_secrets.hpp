// The secrets of a pairing, from the system's random source: its id, the
// code the user types and the token the page keeps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace qv {

// That many random bytes as lower-case hex digits.
Result<std::string> randomHexText(std::size_t bytes);

// Six decimal digits, each of the million codes equally likely.
Result<std::string> randomPairingCode();

// "482913" as the console shows it: "482 913".
std::string spacedPairingCode(std::string_view code);

// The code as typed, with its blanks dropped.
std::string typedPairingCode(std::string_view typed);

}  // namespace qv
