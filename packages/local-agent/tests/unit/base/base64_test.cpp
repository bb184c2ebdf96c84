// Standard base64: Basic credentials, and binary bodies both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/base64.hpp"

namespace {

// The test vectors of RFC 4648, section 10, and bytes of every value.
TEST(Base64, EncodesWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
      {"user:p\xc3\xa4ss", "dXNlcjpww6Rzcw=="},
  };
  for (auto& [bytes, encoded] : cases) {
    EXPECT_EQ(qv::base64Encode(bytes), encoded) << testing::PrintToString(bytes);
    auto decoded = qv::base64Decode(encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
}

// A body encoded piece by piece reads the same however it was cut.
TEST(Base64, StreamIsTheSameHoweverCut) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 37));
  const std::string whole = qv::base64Encode(bytes);
  for (std::size_t cut : {1, 2, 3, 4, 5, 7, 64, 999}) {
    qv::Base64Stream stream;
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += cut) stream.append(out, std::string_view(bytes).substr(at, cut));
    stream.finish(out);
    EXPECT_EQ(out, whole) << "cut every " << cut;
  }
}

TEST(Base64, DecodingIsStrict) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zg", "illegal base64 data: its length, 2, is not a multiple of 4"},
      {"Zm9vYg=", "illegal base64 data: its length, 7, is not a multiple of 4"},
      {"Zm9v\nYmF", "illegal base64 data at input byte 4"},
      {"Zm 9", "illegal base64 data at input byte 2"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm-_", "illegal base64 data at input byte 2"},  // the URL alphabet is another encoding
  };
  for (auto& [text, error] : cases) {
    auto decoded = qv::base64Decode(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error(), error) << text;
    std::string own = text;
    auto inPlace = qv::base64DecodeInPlace(own);
    ASSERT_FALSE(inPlace.ok()) << text;
    EXPECT_EQ(inPlace.error(), error) << text;
  }
  // Over its own bytes it decodes as into new ones.
  for (std::string text : {"", "Zg==", "Zm8=", "Zm9v", "AAEC/w==", "/+/+/+/+"}) {
    std::string own = text;
    auto made = qv::base64DecodeInPlace(own);
    ASSERT_TRUE(made.ok()) << text;
    EXPECT_EQ(*made, own.size());
    EXPECT_EQ(own, *qv::base64Decode(text)) << text;
  }
}

}  // namespace
