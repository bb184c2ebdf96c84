// The operating system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <span>

namespace qv {

// Fills the whole buffer or returns false; never a partial or user-space fallback.
bool fillRandom(std::span<unsigned char> out);

}  // namespace qv
