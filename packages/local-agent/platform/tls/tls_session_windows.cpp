// A TLS session of Schannel as libcurl made it, and the trust it starts from.
#define SECURITY_WIN32
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/ascii.hpp"
#include "platform/base/environment.hpp"
#include "platform/base/wide_text.hpp"
#include "platform/tls/pem.hpp"
#include "platform/tls/tls_session.hpp"

namespace qv {

namespace {

std::string protocolName(DWORD protocol) {
  if (protocol & SP_PROT_TLS1_3_CLIENT) return "TLSv1.3";
  if (protocol & SP_PROT_TLS1_2_CLIENT) return "TLSv1.2";
  if (protocol & SP_PROT_TLS1_1_CLIENT) return "TLSv1.1";
  if (protocol & SP_PROT_TLS1_0_CLIENT) return "TLSv1";
  return "";
}

std::optional<CertificateSummary> summaryOf(PCCERT_CONTEXT certificate) {
  std::string_view der(reinterpret_cast<const char*>(certificate->pbCertEncoded), certificate->cbCertEncoded);
  auto summary = summarizeCertificate(der);
  if (!summary) return std::nullopt;
  BYTE digest[32];
  DWORD size = sizeof digest;
  if (CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, certificate->pbCertEncoded, certificate->cbCertEncoded,
                            digest, &size))
    for (DWORD i = 0; i < size; ++i) appendHex(summary->sha256, digest[i], 2);
  return std::move(*summary);
}

// The certificates the server sent, its own first and then each issuer in
// turn; the session's store holds them in no particular order.
std::vector<CertificateSummary> sentChain(PCCERT_CONTEXT leaf) {
  std::vector<PCCERT_CONTEXT> all;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(leaf->hCertStore, c));)
    all.push_back(CertDuplicateCertificateContext(c));
  std::vector<PCCERT_CONTEXT> ordered{leaf};
  std::vector<bool> used(all.size(), false);
  for (std::size_t i = 0; i < all.size(); ++i)
    if (CertCompareCertificate(X509_ASN_ENCODING, leaf->pCertInfo, all[i]->pCertInfo)) used[i] = true;
  for (bool found = true; found;) {
    found = false;
    PCCERT_CONTEXT last = ordered.back();
    if (CertCompareCertificateName(X509_ASN_ENCODING, &last->pCertInfo->Issuer, &last->pCertInfo->Subject)) break;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (used[i] || !CertCompareCertificateName(X509_ASN_ENCODING, &last->pCertInfo->Issuer, &all[i]->pCertInfo->Subject))
        continue;
      used[i] = found = true;
      ordered.push_back(all[i]);
      break;
    }
  }
  for (std::size_t i = 0; i < all.size(); ++i)
    if (!used[i]) ordered.push_back(all[i]);
  std::vector<CertificateSummary> chain;
  for (PCCERT_CONTEXT c : ordered)
    if (auto summary = summaryOf(c)) chain.push_back(std::move(*summary));
  for (PCCERT_CONTEXT c : all) CertFreeCertificateContext(c);
  return chain;
}

}  // namespace

std::optional<TlsSessionDetails> describeTlsSession(void* session) {
  auto* context = static_cast<CtxtHandle*>(session);
  if (!context) return std::nullopt;
  TlsSessionDetails details;
  SecPkgContext_ConnectionInfo connection{};
  if (QueryContextAttributesW(context, SECPKG_ATTR_CONNECTION_INFO, &connection) == SEC_E_OK)
    details.protocol = protocolName(connection.dwProtocol);
  SecPkgContext_CipherInfo cipher{};
  cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
  if (QueryContextAttributesW(context, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK)
    details.cipher = narrowText(cipher.szCipherSuite);
  PCCERT_CONTEXT leaf = nullptr;
  if (QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf) == SEC_E_OK && leaf) {
    details.certificates = sentChain(leaf);
    CertFreeCertificateContext(leaf);
  }
  return details;
}

const std::string& baseTrustPem() {
  static const std::string pem = [] {
    std::string file = environmentText("SSL_CERT_FILE");
    std::string bundle;
    if (!file.empty()) {
      std::ifstream in(std::filesystem::path(widenText(file)), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      bundle = text.str();
      if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
      return bundle;
    }
    // Schannel checks a blob against it alone: the system's roots come first.
    for (const wchar_t* name : {L"ROOT", L"AuthRoot"}) {
      HCERTSTORE store = CertOpenSystemStoreW(0, name);
      if (!store) continue;
      for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c));)
        bundle += pemText("CERTIFICATE", std::string_view(reinterpret_cast<const char*>(c->pbCertEncoded),
                                                          c->cbCertEncoded));
      CertCloseStore(store, 0);
    }
    return bundle;
  }();
  return pem;
}

}  // namespace qv
