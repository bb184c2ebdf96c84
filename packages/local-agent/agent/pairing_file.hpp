// The kept pairings' file as text: one JSON object, the pairings by id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/kept_pairing.hpp"
#include "platform/base/result.hpp"

namespace qv {

std::string pairingFileText(const std::vector<KeptPairing>& pairings);

// Fails on anything but a whole file of this shape, so that a damaged file
// is moved aside rather than half read.
Result<std::vector<KeptPairing>> parsePairingFile(std::string_view text);

}  // namespace qv
