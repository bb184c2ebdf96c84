// A page's TLS material checked before anything is sent: its CA
// certificates, and a client certificate with its key. Each failure names
// the member at fault ("tls.ca", "tls.key", ...) and says what is wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/tls/tls_settings.hpp"

namespace qv {

// The CERTIFICATE blocks of a PEM text, each a well-formed certificate, as
// one PEM text; `member` names the text in the failure.
Result<std::string> checkedCertificatesPem(std::string_view pem, std::string_view member);

// The client certificate of the settings opened, or why it cannot be used
// (the key does not match it, the passphrase does not open it, it asks for
// more key derivation than is taken, the system cannot take that form). What
// comes back is what libcurl is handed: on POSIX the chain and the key in PEM
// with no password, so that nothing is derived again; on Windows the PKCS#12
// file as given, which Schannel imports itself. Settings without one come
// back as they are. The same material and passphrase are opened once: later
// calls find the outcome in memory.
Result<TlsSettings> openClientCertificate(TlsSettings settings);

// The opening itself, by the platform's TLS library (the file of each platform).
Result<TlsSettings> unlockClientCertificate(TlsSettings settings);

// The refusal of a derivation asking for `iterations`, naming `member`.
std::string tooManyIterations(std::string_view member, std::uint64_t iterations);

}  // namespace qv
