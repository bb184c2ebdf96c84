// A TLS session of Schannel as libcurl made it, and the trust it starts from.
#define SECURITY_WIN32
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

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

// What a page is shown of the certificate, its SHA-256 among it; fails when
// its bytes do not read as a certificate (the chain then goes without it).
Result<CertificateSummary> summaryOf(PCCERT_CONTEXT certificate) {
  std::string_view der(reinterpret_cast<const char*>(certificate->pbCertEncoded), certificate->cbCertEncoded);
  auto summary = summarizeCertificate(der);
  if (!summary) return summary;
  BYTE digest[32];
  DWORD size = sizeof digest;
  if (CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, certificate->pbCertEncoded, certificate->cbCertEncoded,
                            digest, &size))
    for (DWORD i = 0; i < size; ++i) appendHex(summary->sha256, digest[i], 2);
  return summary;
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

namespace {

// The system's words for a certificate fault, with its code; our own where
// it has none (Wine has none for these).
std::string systemText(DWORD code) {
  static constexpr std::pair<DWORD, const char*> kOwnWords[] = {
      {static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), "the chain ends in a root that is not trusted"},
      {static_cast<DWORD>(CERT_E_CHAINING), "the chain does not reach a trusted root"},
      {static_cast<DWORD>(CERT_E_CN_NO_MATCH), "the certificate is not for this host name"},
      {static_cast<DWORD>(CERT_E_EXPIRED), "the certificate has expired or is not yet valid"},
      {static_cast<DWORD>(CERT_E_WRONG_USAGE), "the certificate is not for server authentication"},
      {static_cast<DWORD>(CRYPT_E_REVOKED), "the certificate has been revoked"},
      {static_cast<DWORD>(TRUST_E_CERT_SIGNATURE), "a signature in the chain is not valid"},
  };
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n ? narrowText(std::wstring_view(text, n)) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  for (auto [known, words] : kOwnWords)
    if (out.empty() && known == code) out = words;
  char code16[16];
  std::snprintf(code16, sizeof code16, "0x%08lx", static_cast<unsigned long>(code));
  return out.empty() ? std::string(code16) : out + " (" + code16 + ")";
}

// The chain's own verdict, for what a policy check may let through (Wine's
// passes a chain that stops short of any root).
std::optional<DWORD> chainFault(DWORD status) {
  if (status & CERT_TRUST_IS_REVOKED) return static_cast<DWORD>(CRYPT_E_REVOKED);
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return static_cast<DWORD>(CERT_E_CHAINING);
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return static_cast<DWORD>(CERT_E_EXPIRED);
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return static_cast<DWORD>(CERT_E_WRONG_USAGE);
  return std::nullopt;
}

}  // namespace

Result<void> recheckServerCertificate(void* session, std::string_view host) {
  auto* context = static_cast<CtxtHandle*>(session);
  PCCERT_CONTEXT leaf = nullptr;
  if (!context || QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf) != SEC_E_OK || !leaf)
    return Failure{"SSL certificate problem: the server's certificate cannot be read"};
  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The system's own engine, with the certificates the server sent beside.
  BOOL built = CertGetCertificateChain(nullptr, leaf, nullptr, leaf->hCertStore, &para,
                                       CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &chain);
  Result<void> fault;
  if (!built || !chain) {
    fault = Failure{"SSL certificate problem: " + systemText(GetLastError())};
  } else {
    std::wstring name = widenText(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
    extra.cbSize = sizeof extra;
    extra.dwAuthType = AUTHTYPE_SERVER;
    extra.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    // As browsers: a revocation server out of reach does not fail it.
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policy.pvExtraPolicyPara = &extra;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
      fault = Failure{"SSL certificate problem: " + systemText(GetLastError())};
    else if (status.dwError != 0)
      fault = Failure{"SSL certificate problem: " + systemText(status.dwError)};
    else if (auto code = chainFault(chain->TrustStatus.dwErrorStatus))
      fault = Failure{"SSL certificate problem: " + systemText(*code)};
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateContext(leaf);
  return fault;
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
