// A confirmed pairing as the agent keeps it, and the bounds on how many and
// how long.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

struct KeptPairing {
  std::string id, origin, name;
  std::string tokenSha256;  // 64 hex digits: the token itself is never kept
  std::int64_t createdMs = 0, lastUsedMs = 0;  // milliseconds of Unix time
};

constexpr std::int64_t kPairingLapseMs = std::int64_t(90) * 24 * 60 * 60 * 1000;
constexpr std::size_t kMostKeptPairings = 100;

inline bool hasLapsed(const KeptPairing& p, std::int64_t nowMs) { return nowMs - p.lastUsedMs >= kPairingLapseMs; }

// Drops the pairings unused for 90 days, then the least recently used ones
// past the hundredth.
void boundKeptPairings(std::vector<KeptPairing>& pairings, std::int64_t nowMs);

}  // namespace qv
