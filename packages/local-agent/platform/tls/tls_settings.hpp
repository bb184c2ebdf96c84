// What a page may set about the TLS of its exchange: whether the server is
// checked, what it is checked against beside the system's trust, and the
// client certificate offered when the server asks for one.
#pragma once

#include <memory>
#include <string>

namespace qv {

class TrustStore;

enum class ClientCertificateType { none, pem, pkcs12 };

struct TlsSettings {
  bool verify = true;  // false: neither the chain nor the host name
  std::string caPem;   // the page's certificates, checked, trusted beside the system's
  // caPem and the agent's trust made into the TLS library's store, where it takes one.
  std::shared_ptr<const TrustStore> trust;
  ClientCertificateType certificateType = ClientCertificateType::none;
  std::string certificate;  // a PEM chain (leaf first), or a PKCS#12 file's bytes
  std::string keyPem;       // with a PEM certificate
  std::string passphrase;   // of the key or of the PKCS#12 file; never shown
  bool operator==(const TlsSettings&) const = default;
};

}  // namespace qv
