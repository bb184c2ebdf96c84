// UTF-8 as the JSON writer and the error texts read it: which sequences are
// well-formed, and the encoder they are written back with.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/utf8.hpp"

namespace {

// Guards the well-formedness rules: overlong forms, surrogates, values past
// U+10FFFF, stray and missing continuation bytes are no characters.
TEST(Utf8, DecodesOnlyWellFormedSequences) {
  struct Case {
    std::string bytes;
    std::size_t length;
    char32_t codePoint;
  };
  const std::vector<Case> cases = {
      {"A", 1, 0x41},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xc0\x80", 0, 0},          // overlong NUL
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x80\x80", 0, 0},      // overlong
      {"\xf0\x80\x80\x80", 0, 0},  // overlong
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xe2\x82", 0, 0},          // cut short
      {"\xc3\x28", 0, 0},          // no continuation byte
  };
  for (auto& c : cases) {
    char32_t cp = 0;
    std::size_t length = qv::decodeUtf8(c.bytes, 0, cp);
    EXPECT_EQ(length, c.length) << testing::PrintToString(c.bytes);
    if (c.length > 0) {
      EXPECT_EQ(static_cast<std::uint32_t>(cp), static_cast<std::uint32_t>(c.codePoint))
          << testing::PrintToString(c.bytes);
    }
  }
  char32_t cp = 0;
  EXPECT_EQ(qv::decodeUtf8("ab\xc3\xa9", 2, cp), 2u) << "decodes at the offset given";
  EXPECT_EQ(static_cast<std::uint32_t>(cp), 0xE9u);
}

TEST(Utf8, EncodesWhatItDecodes) {
  for (char32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string bytes;
    qv::appendUtf8(bytes, cp);
    char32_t back = 0;
    EXPECT_EQ(qv::decodeUtf8(bytes, 0, back), bytes.size()) << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(static_cast<std::uint32_t>(back), static_cast<std::uint32_t>(cp));
  }
}

}  // namespace
