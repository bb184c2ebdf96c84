// Reading certificates: PEM blocks, and what a page is shown of a DER
// certificate, the same whichever TLS library delivered its bytes.
#include <gtest/gtest.h>

#include "platform/tls/certificate_summary.hpp"
#include "platform/tls/pem.hpp"
#include "platform/tls/tls_material.hpp"

namespace {

// Made with: openssl req -x509 -newkey ec -days 36500 -multivalue-rdn
//   -subj "/C=DE/O=Quorvik, Test/OU=Dev+UID=42/CN=api.example.test" -addext
//   "subjectAltName=DNS:api.example.test,DNS:*.example.test,IP:10.1.2.3,IP:2001:db8::1,email:dev@example.test"
// Its validity starts as UTCTime and ends as GeneralizedTime (past 2049).
const std::string kCertificate = R"(-----BEGIN CERTIFICATE-----
MIICcDCCAhagAwIBAgIUSnoMkz1oLvmaE/Xql48BE4vmdXYwCgYIKoZIzj0EAwIw
YDELMAkGA1UEBhMCREUxFjAUBgNVBAoMDVF1b3J2aWssIFRlc3QxHjAKBgNVBAsM
A0RldjAQBgoJkiaJk/IsZAEBDAI0MjEZMBcGA1UEAwwQYXBpLmV4YW1wbGUudGVz
dDAgFw0yNjEyMTcxNDI4NTRaGA8yMTI2MTEyMzE0Mjg1NFowYDELMAkGA1UEBhMC
REUxFjAUBgNVBAoMDVF1b3J2aWssIFRlc3QxHjAKBgNVBAsMA0RldjAQBgoJkiaJ
k/IsZAEBDAI0MjEZMBcGA1UEAwwQYXBpLmV4YW1wbGUudGVzdDBZMBMGByqGSM49
AgEGCCqGSM49AwEHA0IABAady/XIDQwwn9ygBlBn0W+iZ9nCeAgriYzhdtbWHqLX
Egf36pQOQAkJykw973DxRG8st7fUbtgINUkino16gMKjgaswgagwHQYDVR0OBBYE
FAapG9LOESfWgOIs+a7LVVtK2X5tMB8GA1UdIwQYMBaAFAapG9LOESfWgOIs+a7L
VVtK2X5tMA8GA1UdEwEB/wQFMAMBAf8wVQYDVR0RBE4wTIIQYXBpLmV4YW1wbGUu
dGVzdIIOKi5leGFtcGxlLnRlc3SHBAoBAgOHECABDbgAAAAAAAAAAAAAAAGBEGRl
dkBleGFtcGxlLnRlc3QwCgYIKoZIzj0EAwIDSAAwRQIgC86tR3z1sPvNX8g2x/GP
j1LHsm22Gf6KVBLrpxtKjoACIQCncYtO8Kg1qO6s9xc9QspEtEqO8WRROnL5gmLO
ExyoHA==
-----END CERTIFICATE-----
)";

std::string der() {
  auto blocks = qv::pemBlocks(kCertificate);
  EXPECT_TRUE(blocks.ok() && blocks->size() == 1u);
  return blocks.ok() && !blocks->empty() ? (*blocks)[0].bytes : std::string();
}

// Guards the names (RFC 4514 order and escapes, a multi-valued RDN, an
// attribute RFC 4514 does not name), both time encodings, and every kind of
// alternative name a certificate for a developer's server carries.
TEST(Certificate, SummaryShowsNamesValidityAndAltNames) {
  auto summary = qv::summarizeCertificate(der());
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->subject, "CN=api.example.test,OU=Dev+UID=42,O=Quorvik\\, Test,C=DE");
  EXPECT_EQ(summary->issuer, summary->subject);
  EXPECT_EQ(summary->notBefore, "2026-12-17T14:28:54Z");
  EXPECT_EQ(summary->notAfter, "2126-11-23T14:28:54Z");
  EXPECT_EQ(summary->altNames, (std::vector<std::string>{"api.example.test", "*.example.test", "10.1.2.3",
                                                          "2001:db8::1", "dev@example.test"}));
}

// Guards the reader against what a server may send instead of a
// certificate: every cut of it and a flipped length fail, and no byte
// changed anywhere makes it read past an element (the sanitizers watch).
TEST(Certificate, DamagedBytesFailCleanly) {
  const std::string whole = der();
  for (std::size_t at = 0; at < whole.size(); ++at)
    for (char value : {'\x00', '\x7f', '\x81', '\xff'}) {
      std::string changed = whole;
      changed[at] = value;
      (void)qv::summarizeCertificate(changed);
    }
  for (std::size_t cut = 0; cut < whole.size(); cut += 7)
    EXPECT_FALSE(qv::summarizeCertificate(whole.substr(0, cut)).ok()) << cut;
  std::string longer = whole;
  longer[3] = static_cast<char>(0xFF);
  EXPECT_FALSE(qv::summarizeCertificate(longer).ok());
  EXPECT_FALSE(qv::summarizeCertificate(whole + "x").ok());
  EXPECT_FALSE(qv::summarizeCertificate("\x30\x84\xff\xff\xff\xff").ok());
}

// Guards which part a failure names: one tag changed in each part the
// summary reads gives that part's text (the two names alike, and each time).
TEST(Certificate, AFailureNamesThePartThatDoesNotParse) {
  const std::string whole = der();
  const std::string name = std::string("\x30\x60\x31\x0b", 4);  // a Name, then its first RDN's SET
  const std::size_t issuer = whole.find(name);
  const std::size_t subject = whole.find(name, issuer + 1);
  struct Case {
    std::size_t at;  // the tag changed
    char to;
    std::string error;
  };
  const Case cases[] = {
      {issuer + 2, '\x32', "the issuer name does not parse"},
      {subject + 2, '\x32', "the subject name does not parse"},
      {whole.find("\x17\x0d"), '\x04', "the validity does not parse"},  // notBefore, UTCTime
      {whole.find("\x18\x0f"), '\x04', "the validity does not parse"},  // notAfter, GeneralizedTime
      {whole.find(std::string("\x04\x4e\x30\x4c", 4)) + 2, '\x31', "the alternative names do not parse"},
  };
  ASSERT_NE(subject, std::string::npos);
  for (const Case& c : cases) {
    ASSERT_LT(c.at, whole.size()) << c.error;
    std::string changed = whole;
    changed[c.at] = c.to;
    auto summary = qv::summarizeCertificate(changed);
    ASSERT_FALSE(summary.ok()) << c.error;
    EXPECT_EQ(summary.error(), c.error);
  }
}

// Guards the PEM reader: blocks among other text, the headers of an
// encrypted key, and the faults that make a CA text useless, each named.
TEST(Certificate, PemBlocksAndCheckedCertificates) {
  auto blocks = qv::pemBlocks("subject=x\n" + kCertificate +
                              "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n"
                              "AAEC\n-----END RSA PRIVATE KEY-----\n");
  ASSERT_TRUE(blocks.ok()) << blocks.error();
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].label, "CERTIFICATE");
  EXPECT_FALSE((*blocks)[0].hasHeaders);
  EXPECT_EQ((*blocks)[1].label, "RSA PRIVATE KEY");
  EXPECT_TRUE((*blocks)[1].hasHeaders);
  EXPECT_EQ((*blocks)[1].bytes, std::string("\0\1\2", 3));
  EXPECT_EQ(qv::pemText("CERTIFICATE", der()), kCertificate);

  // Trust is a set: a certificate given twice is handed on once.
  auto twice = qv::checkedCertificatesPem(kCertificate + "\n" + kCertificate, "tls.ca");
  ASSERT_TRUE(twice.ok()) << twice.error();
  EXPECT_EQ(*twice, kCertificate);
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"hello", "\"tls.ca\" holds no PEM certificate (-----BEGIN CERTIFICATE-----)"},
      {"-----BEGIN PRIVATE KEY-----\nAAEC\n-----END PRIVATE KEY-----\n",
       "\"tls.ca\" holds no PEM certificate (-----BEGIN CERTIFICATE-----)"},
      {"-----BEGIN CERTIFICATE-----\nAAEC\n", "\"tls.ca\" is not PEM text: the CERTIFICATE block has no END line"},
      {"-----BEGIN CERTIFICATE-----\nAA*C\n-----END CERTIFICATE-----\n",
       "\"tls.ca\" is not PEM text: the CERTIFICATE block is not valid base64"},
      {kCertificate + "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n",
       "\"tls.ca\" certificate 2 does not parse: not a DER certificate"},
  };
  for (auto& [text, error] : faults) {
    auto checked = qv::checkedCertificatesPem(text, "tls.ca");
    ASSERT_FALSE(checked.ok()) << text;
    EXPECT_EQ(checked.error(), error);
  }
}

}  // namespace
