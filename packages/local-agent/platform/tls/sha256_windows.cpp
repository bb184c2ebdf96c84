// SHA-256 by CryptoAPI.
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include "platform/tls/sha256.hpp"

namespace qv {

std::optional<Sha256> sha256Of(std::string_view bytes) {
  Sha256 digest;
  DWORD size = static_cast<DWORD>(digest.size());
  if (!CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size()), digest.data(), &size) ||
      size != digest.size())
    return std::nullopt;
  return digest;
}

}  // namespace qv
