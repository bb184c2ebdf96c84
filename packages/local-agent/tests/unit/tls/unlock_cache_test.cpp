// The cache of opened client certificates: its key and its order.
#include <gtest/gtest.h>

#include "platform/tls/unlock_cache.hpp"

namespace {

qv::TlsSettings pfx(std::string bytes, std::string passphrase) {
  qv::TlsSettings s;
  s.certificateType = qv::ClientCertificateType::pkcs12;
  s.certificate = std::move(bytes);
  s.passphrase = std::move(passphrase);
  return s;
}

qv::Sha256 keyOf(const qv::TlsSettings& s) { return qv::unlockKeyOf(s); }

// Guards what the key tells apart: every piece that opens the material, the
// passphrase among them, and where one piece ends and the next begins.
TEST(UnlockCache, KeyTakesEveryPieceThatOpensTheMaterial) {
  const qv::Sha256 base = keyOf(pfx("file", "s3cret"));
  EXPECT_EQ(keyOf(pfx("file", "s3cret")), base);
  EXPECT_NE(keyOf(pfx("file", "s3creT")), base);
  EXPECT_NE(keyOf(pfx("file", "")), base);
  EXPECT_NE(keyOf(pfx("filE", "s3cret")), base);
  EXPECT_NE(keyOf(pfx("files3cret", "")), keyOf(pfx("file", "s3cret")));
  qv::TlsSettings pem = pfx("file", "s3cret");
  pem.certificateType = qv::ClientCertificateType::pem;
  EXPECT_NE(keyOf(pem), base);
  qv::TlsSettings withKey = pem;
  withKey.keyPem = "key";
  EXPECT_NE(keyOf(withKey), keyOf(pem));
}

// Guards the order: a found entry becomes the most recent, the least
// recent goes when the cache is full, and a failure is kept as well.
TEST(UnlockCache, LeastRecentlyUsedGoesFirst) {
  qv::UnlockCache cache(2);
  const qv::Sha256 a = keyOf(pfx("a", "")), b = keyOf(pfx("b", "")), c = keyOf(pfx("c", ""));
  EXPECT_FALSE(cache.find(a));
  cache.keep(a, pfx("opened a", ""));
  cache.keep(b, qv::Failure{"b does not open"});
  ASSERT_TRUE(cache.find(a));  // now b is the least recent
  cache.keep(c, pfx("opened c", ""));
  EXPECT_FALSE(cache.find(b));
  auto foundA = cache.find(a);
  ASSERT_TRUE(foundA && foundA->ok());
  EXPECT_EQ((*foundA)->certificate, "opened a");
  cache.keep(b, qv::Failure{"b does not open"});  // c goes
  EXPECT_FALSE(cache.find(c));
  auto foundB = cache.find(b);
  ASSERT_TRUE(foundB && !foundB->ok());
  EXPECT_EQ(foundB->error(), "b does not open");
  cache.keep(b, pfx("b again", ""));  // kept again: replaced, not doubled
  EXPECT_EQ((*cache.find(b))->certificate, "b again");
  EXPECT_TRUE(cache.find(a));
}

}  // namespace
