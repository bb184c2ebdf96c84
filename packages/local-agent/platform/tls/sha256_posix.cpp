// SHA-256 by the libcrypto that is opened on first use.
#include "platform/tls/openssl_library.hpp"
#include "platform/tls/sha256.hpp"

namespace qv {

std::optional<Sha256> sha256Of(std::string_view bytes) {
  const OpenSsl& ssl = openSsl();
  if (!ssl.problem.empty()) return std::nullopt;
  Sha256 digest;
  ssl.SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

}  // namespace qv
