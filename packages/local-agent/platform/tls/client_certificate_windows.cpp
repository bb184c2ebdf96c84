// A client certificate as Schannel takes it: a PKCS#12 file, opened the way
// libcurl opens it (its first certificate, the key not stored).
#define SECURITY_WIN32
#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>

#include "platform/base/wide_text.hpp"
#include "platform/tls/tls_material.hpp"

namespace qv {

std::optional<std::string> clientCertificateFault(const TlsSettings& settings) {
  if (settings.certificateType == ClientCertificateType::none) return std::nullopt;
  if (settings.certificateType == ClientCertificateType::pem)
    return "\"tls.cert\" and \"tls.key\" in PEM are not taken on Windows: give the certificate with its key as a "
           "PKCS#12 file in \"tls.pfx\"";
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(settings.certificate.size()),
                       reinterpret_cast<BYTE*>(const_cast<char*>(settings.certificate.data()))};
  if (!PFXIsPFXBlob(&blob)) return "\"tls.pfx\" is not a PKCS#12 file";
  std::wstring passphrase = widenText(settings.passphrase);
  if (!PFXVerifyPassword(&blob, passphrase.c_str(), 0))
    return settings.passphrase.empty() ? "\"tls.pfx\" is protected and \"tls.passphrase\" is missing"
                                       : "\"tls.passphrase\" does not open \"tls.pfx\"";
  HCERTSTORE store = PFXImportCertStore(&blob, passphrase.c_str(), PKCS12_NO_PERSIST_KEY);
  if (!store) return "\"tls.pfx\" cannot be read (error " + std::to_string(GetLastError()) + ")";
  // libcurl offers the file's first certificate; it must be the one with the key.
  PCCERT_CONTEXT first = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_ANY,
                                                    nullptr, nullptr);
  bool hasKey = false;
  if (first) {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    hasKey = CryptAcquireCertificatePrivateKey(first, CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG,
                                               nullptr, &key, &spec, &mustFree) != FALSE;
    if (hasKey && mustFree) {
      if (spec == CERT_NCRYPT_KEY_SPEC)
        NCryptFreeObject(key);
      else
        CryptReleaseContext(key, 0);
    }
    CertFreeCertificateContext(first);
  }
  CertCloseStore(store, 0);
  if (!first) return "\"tls.pfx\" holds no certificate";
  if (!hasKey) return "the first certificate of \"tls.pfx\" has no private key: it must be the client's own";
  return std::nullopt;
}

}  // namespace qv
