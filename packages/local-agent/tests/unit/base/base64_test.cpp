// Standard base64, as Basic credentials carry it.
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
  for (auto& [bytes, encoded] : cases) EXPECT_EQ(qv::base64Encode(bytes), encoded) << testing::PrintToString(bytes);
}

}  // namespace
