// A client certificate as Schannel takes it: a PKCS#12 file, opened the way
// libcurl opens it (its first certificate, the key not stored). libcurl
// imports it again for its connection: Schannel takes no key in the clear.
#define SECURITY_WIN32
#include <windows.h>
#include <wincrypt.h>

#include "platform/base/wide_text.hpp"
#include "platform/tls/tls_material.hpp"

namespace qv {

Result<TlsSettings> unlockClientCertificate(TlsSettings settings) {
  if (settings.certificateType == ClientCertificateType::none) return settings;
  if (settings.certificateType == ClientCertificateType::pem)
    return Failure{"\"tls.cert\" and \"tls.key\" in PEM are not taken on Windows: give the certificate with its key "
                   "as a PKCS#12 file in \"tls.pfx\""};
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(settings.certificate.size()),
                       reinterpret_cast<BYTE*>(const_cast<char*>(settings.certificate.data()))};
  if (!PFXIsPFXBlob(&blob)) return Failure{"\"tls.pfx\" is not a PKCS#12 file"};
  // Opened as libcurl opens it, which is also the test of the passphrase.
  std::wstring passphrase = widenText(settings.passphrase);
  HCERTSTORE store = PFXImportCertStore(&blob, passphrase.c_str(), PKCS12_NO_PERSIST_KEY);
  if (!store) {
    // Wine sets no error for a wrong password; Windows says so.
    DWORD error = GetLastError();
    if (error == ERROR_INVALID_PASSWORD || error == 0)
      return Failure{settings.passphrase.empty() ? "\"tls.pfx\" is protected and \"tls.passphrase\" is missing"
                                                 : "\"tls.passphrase\" does not open \"tls.pfx\""};
    return Failure{"\"tls.pfx\" cannot be read (error " + std::to_string(error) + ")"};
  }
  // libcurl offers the file's first certificate; it must be the one with the key.
  PCCERT_CONTEXT first = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_ANY,
                                                    nullptr, nullptr);
  // The key comes as one of these properties, by system and import flags.
  bool hasKey = false;
  for (DWORD property = 0; first && !hasKey && (property = CertEnumCertificateContextProperties(first, property));)
    hasKey = property == CERT_KEY_PROV_INFO_PROP_ID || property == CERT_KEY_CONTEXT_PROP_ID ||
             property == CERT_KEY_PROV_HANDLE_PROP_ID || property == CERT_NCRYPT_KEY_HANDLE_PROP_ID;
  if (first) CertFreeCertificateContext(first);
  CertCloseStore(store, 0);
  if (!first) return Failure{"\"tls.pfx\" holds no certificate"};
  if (!hasKey) return Failure{"the first certificate of \"tls.pfx\" has no private key: it must be the client's own"};
  return settings;
}

}  // namespace qv
