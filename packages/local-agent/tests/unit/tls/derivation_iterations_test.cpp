// Reading how costly a page's key material is to open, from files built
// here piece by piece: each encrypted piece a PKCS#12 file shows, its MAC,
// and an encrypted PKCS#8 key, in DER and in BER's other forms.
#include <gtest/gtest.h>

#include "platform/tls/derivation_iterations.hpp"

namespace {

// Definite lengths, or BER's indefinite ones with octet strings in pieces.
struct Builder {
  bool ber = false;

  static std::string tlv(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    if (content.size() < 0x80) {
      out.push_back(static_cast<char>(content.size()));
    } else {
      std::string length;
      for (std::size_t n = content.size(); n; n >>= 8) length.insert(length.begin(), static_cast<char>(n & 0xFF));
      out.push_back(static_cast<char>(0x80 | length.size()));
      out += length;
    }
    return out + content;
  }
  std::string constructed(unsigned char tag, const std::string& content) const {
    return ber ? std::string(1, static_cast<char>(tag)) + '\x80' + content + std::string(2, '\0') : tlv(tag, content);
  }
  std::string seq(std::initializer_list<std::string> parts) const {
    std::string content;
    for (auto& p : parts) content += p;
    return constructed(0x30, content);
  }
  std::string explicit0(const std::string& inner) const { return constructed(0xA0, inner); }
  std::string octets(const std::string& bytes) const {
    if (!ber) return tlv(0x04, bytes);
    std::size_t half = bytes.size() / 2;
    return constructed(0x24, tlv(0x04, bytes.substr(0, half)) + tlv(0x04, bytes.substr(half)));
  }
  static std::string integer(std::uint64_t v) {
    std::string bytes;
    do bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    while (v >>= 8);
    if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
    return tlv(0x02, bytes);
  }
  static std::string oid(const std::string& tail) { return tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01" + tail); }

  std::string pbkdf2(std::uint64_t iterations) const {
    return seq({oid("\x05\x0C"), seq({tlv(0x04, "salt"), integer(iterations)})});
  }
  // PBES2 with PBKDF2 and AES-256-CBC, as OpenSSL 3 writes.
  std::string pbes2(std::uint64_t iterations) const {
    return seq({oid("\x05\x0D"), seq({pbkdf2(iterations),
                                      seq({tlv(0x06, "\x60\x86\x48\x01\x65\x03\x04\x01\x2A"), tlv(0x04, "iv")})})});
  }
  // PKCS#12's own scheme (SHA-1 and 3-key 3DES), as older tools write.
  std::string pkcs12Pbe(std::uint64_t iterations) const {
    return seq({oid(std::string("\x0C\x01\x03", 3)), seq({tlv(0x04, "salt"), integer(iterations)})});
  }
  std::string keyBag(const std::string& scheme) const {
    return seq({oid(std::string("\x0C\x0A\x01\x02", 4)), explicit0(seq({scheme, tlv(0x04, "key")}))});
  }
  std::string certBag() const { return seq({oid(std::string("\x0C\x0A\x01\x03", 4)), explicit0(tlv(0x04, "c"))}); }
  std::string nestedBag(const std::string& bags) const {
    return seq({oid(std::string("\x0C\x0A\x01\x06", 4)), explicit0(constructed(0x30, bags))});
  }
  std::string plainInfo(const std::string& bags) const {
    return seq({oid("\x07\x01"), explicit0(octets(constructed(0x30, bags)))});
  }
  std::string encryptedInfo(const std::string& scheme) const {
    return seq({oid("\x07\x06"), explicit0(seq({integer(0), seq({oid("\x07\x01"), scheme, tlv(0x80, "ct")})}))});
  }
  std::string mac(std::optional<std::uint64_t> iterations, const std::string& digestScheme = "") const {
    std::string scheme = digestScheme.empty() ? seq({tlv(0x06, "\x60\x86\x48\x01\x65\x03\x04\x02\x01"), tlv(0x05, "")})
                                              : digestScheme;
    std::string content = seq({scheme, tlv(0x04, "digest")}) + tlv(0x04, "salt");
    if (iterations) content += integer(*iterations);
    return constructed(0x30, content);
  }
  std::string pfx(const std::string& infos, const std::string& macData) const {
    return seq({integer(3), seq({oid("\x07\x01"), explicit0(octets(constructed(0x30, infos)))}), macData});
  }
};

// Guards the count read from each place a file keeps one, in either
// encoding: the largest wins, an absent MAC count is 1, and bags nested in
// a safe of their own are read through.
TEST(DerivationIterations, Pkcs12CountsWhereverTheyStand) {
  for (bool ber : {false, true}) {
    Builder b{ber};
    struct Case {
      std::string name, file;
      std::uint64_t most;
    };
    const std::vector<Case> cases = {
        {"as OpenSSL 3 writes", b.pfx(b.encryptedInfo(b.pbes2(2048)) + b.plainInfo(b.keyBag(b.pbes2(2048))), b.mac(2048)),
         2048},
        {"the key costliest", b.pfx(b.encryptedInfo(b.pkcs12Pbe(2000)) + b.plainInfo(b.keyBag(b.pbes2(5000000))), b.mac(2000)),
         5000000},
        {"the certificates costliest", b.pfx(b.encryptedInfo(b.pkcs12Pbe(3000000)) + b.plainInfo(b.certBag()), b.mac(1)),
         3000000},
        {"the MAC costliest", b.pfx(b.plainInfo(b.certBag() + b.keyBag(b.pbes2(10))), b.mac(2000000)), 2000000},
        {"the MAC count left out", b.pfx(b.plainInfo(b.certBag()), b.mac(std::nullopt)), 1},
        {"a PBMAC1 MAC", b.pfx(b.plainInfo(b.certBag()), b.mac(1, b.seq({Builder::oid("\x05\x0E"),
                                                                         b.seq({b.pbkdf2(7000000), b.pbkdf2(0)})}))),
         7000000},
        {"a bag of bags", b.pfx(b.plainInfo(b.certBag() + b.nestedBag(b.keyBag(b.pbes2(4000000)))), b.mac(2048)),
         4000000},
        {"no MAC at all", b.pfx(b.plainInfo(b.keyBag(b.pkcs12Pbe(600000))), ""), 600000},
    };
    for (auto& c : cases) {
      auto most = qv::mostPkcs12Iterations(c.file);
      ASSERT_TRUE(most) << c.name << (ber ? " (BER)" : "");
      EXPECT_EQ(*most, c.most) << c.name << (ber ? " (BER)" : "");
    }
  }
}

// Guards what is not a file: nothing is claimed, and the TLS library says
// what is wrong. A count larger than 64 bits is as good as their most.
TEST(DerivationIterations, BrokenFilesClaimNothing) {
  Builder b;
  std::string good = b.pfx(b.plainInfo(b.keyBag(b.pbes2(2048))), b.mac(2048));
  ASSERT_TRUE(qv::mostPkcs12Iterations(good));
  for (std::size_t cut : {std::size_t{1}, good.size() / 2, good.size() - 1})
    EXPECT_FALSE(qv::mostPkcs12Iterations(good.substr(0, cut))) << cut;
  EXPECT_FALSE(qv::mostPkcs12Iterations(good + "x"));
  EXPECT_FALSE(qv::mostPkcs12Iterations("not pkcs12"));
  EXPECT_FALSE(qv::mostPkcs12Iterations(""));
  // A negative count.
  EXPECT_FALSE(qv::mostPkcs12Iterations(b.pfx(b.plainInfo(b.certBag()), b.seq({b.seq({b.seq({Builder::oid("\x07\x01")}),
                                                                                      Builder::tlv(0x04, "d")}),
                                                                              Builder::tlv(0x04, "s"),
                                                                              Builder::tlv(0x02, "\xFF")}))));
  std::string huge = b.seq({b.seq({b.seq({Builder::oid("\x07\x01")}), Builder::tlv(0x04, "d")}), Builder::tlv(0x04, "s"),
                            Builder::tlv(0x02, std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9))});
  EXPECT_EQ(qv::mostPkcs12Iterations(b.pfx(b.plainInfo(b.certBag()), huge)), UINT64_MAX);
  // Nested past any real file: refused without running deep.
  std::string deep = Builder::tlv(0x04, "x");
  for (int i = 0; i < 100; ++i) deep = Builder::tlv(0x30, deep);
  EXPECT_FALSE(qv::mostPkcs12Iterations(deep));
}

// Guards an encrypted PKCS#8 key: PBES2's count, PKCS#5 v1's and
// PKCS#12's, none for a scheme without one, and nothing for what is not one.
TEST(DerivationIterations, Pkcs8Keys) {
  for (bool ber : {false, true}) {
    Builder b{ber};
    auto key = [&](const std::string& scheme) { return b.seq({scheme, b.octets("encrypted key")}); };
    EXPECT_EQ(qv::mostPkcs8Iterations(key(b.pbes2(600000))), 600000u);
    EXPECT_EQ(qv::mostPkcs8Iterations(key(b.pkcs12Pbe(2048))), 2048u);
    std::string pbes1 = b.seq({Builder::oid("\x05\x0A"), b.seq({Builder::tlv(0x04, "saltsalt"), Builder::integer(2048)})});
    EXPECT_EQ(qv::mostPkcs8Iterations(key(pbes1)), 2048u);
    // scrypt inside PBES2: bounded by the library's own memory limit, not counted here.
    std::string scrypt = b.seq({Builder::oid("\x05\x0D"),
                                b.seq({b.seq({Builder::tlv(0x06, "\x2B\x06\x01\x04\x01\xDA\x47\x04\x0B"),
                                              b.seq({Builder::tlv(0x04, "s"), Builder::integer(16384)})}),
                                       b.seq({Builder::tlv(0x06, "\x60\x86\x48\x01\x65\x03\x04\x01\x2A")})})});
    EXPECT_EQ(qv::mostPkcs8Iterations(key(scrypt)), 0u);
  }
  EXPECT_FALSE(qv::mostPkcs8Iterations("\x30\x03\x02\x01\x01"));
  EXPECT_FALSE(qv::mostPkcs8Iterations(""));
}

}  // namespace
