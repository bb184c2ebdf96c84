// How costly a page's key material is to open, read from its DER before
// anything is derived: the iteration counts of a PKCS#12 file (its MAC and
// each encrypted piece it shows unopened) and of an encrypted PKCS#8 key.
// BER's indefinite lengths and pieced octet strings are read too, as the
// TLS libraries take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// Iterations past this are refused before any derivation: above what real
// tools write (OpenSSL 2048, Windows 2000 or 10000, a few up to 600,000),
// and about a second of one core's work.
inline constexpr std::uint64_t kMostDerivationIterations = 1000000;

// The largest iteration count of the file's key derivations (0 when none is
// password based); nothing when the bytes do not read as PKCS#12, and the
// TLS library then says what is wrong.
std::optional<std::uint64_t> mostPkcs12Iterations(std::string_view der);

// The same of an EncryptedPrivateKeyInfo.
std::optional<std::uint64_t> mostPkcs8Iterations(std::string_view der);

}  // namespace qv
