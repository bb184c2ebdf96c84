// A page's TLS material checked before anything is sent: its CA
// certificates, and a client certificate with its key. Each failure names
// the member at fault ("tls.ca", "tls.key", ...) and says what is wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/tls/tls_settings.hpp"

namespace qv {

// The CERTIFICATE blocks of a PEM text, each a well-formed certificate, as
// one PEM text; `member` names the text in the failure.
Result<std::string> checkedCertificatesPem(std::string_view pem, std::string_view member);

// Fails with why the client certificate of the settings cannot be used (the
// key does not match it, the passphrase does not open it, the system cannot
// take that form). Settings without one pass.
Result<void> checkClientCertificate(const TlsSettings& settings);

}  // namespace qv
