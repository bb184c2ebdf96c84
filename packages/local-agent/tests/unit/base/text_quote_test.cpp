// Texts as error messages quote them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/text_quote.hpp"

namespace {

// Guards what an error text shows of a page's input: quotes and backslashes
// escaped, controls, invalid bytes and characters that do not print spelled
// out, printable characters as they are.
TEST(TextQuote, EscapesWhatDoesNotPrint) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xff", R"("\xff")"},                          // not UTF-8
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut short
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                // zero width space
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},                // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (auto& [text, quoted] : cases) EXPECT_EQ(qv::quoteText(text), quoted) << testing::PrintToString(text);
}

}  // namespace
