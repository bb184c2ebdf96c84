// Reading the first JSON value of a stream: where it ends, its syntax faults
// in words, and the decoding of strings.
#include <gtest/gtest.h>

#include "platform/json/json_reader.hpp"

namespace {

using State = qv::JsonValueScanner::State;

// What one run of the scanner leaves behind, gathered so that a whole feed and a bytewise feed can
// be held against the same expectations. The error stays empty unless the state is failed.
struct ScanResult {
  State state;
  // Offset just past the value, counted from the start of the text, so leading blanks are included
  // and whatever ended the value is not: "123 456" gives 3.
  std::size_t end;
  std::string error;
};

// Fed one byte at a time, so that every value is seen cut at every point.
ScanResult scan(std::string_view text, bool bytewise) {
  qv::JsonValueScanner s;
  if (bytewise) {
    // Stops at the first state other than more, since a value that is done or failed needs no
    // further bytes. Each view points at a loop variable that is gone by the next turn, so the
    // scanner has to carry its progress itself.
    for (char c : text)
      if (s.feed(std::string_view(&c, 1)) != State::more) break;
  } else {
    s.feed(text);
  }
  // Only the end of input settles some texts: "123" might still have gone on and becomes done
  // here, "{" becomes "unexpected EOF", and nothing but blanks becomes "EOF". A value already
  // done, such as "{}", stays done.
  s.finish();
  return {s.state(), s.end(), s.error()};
}

// Guards the end of the first value (and that nothing after it matters),
// "EOF" against "unexpected EOF", and the fault texts.
TEST(JsonScanner, FindsTheEndOfTheFirstValue) {
  struct Case {
    std::string text;
    State state;
    std::size_t end;
    std::string error;
  };
  // The 54 of the second case counts its two leading blanks and stops after the closing brace. In
  // "01" the zero is a whole number, so the value ends at 1. The lone byte 0xff is reported as the
  // character U+00FF, which the message spells in UTF-8 as c3 bf.
  const std::vector<Case> cases = {
      {"{}", State::done, 2, ""},
      {"  {\"a\": [1, -2.5e+3, true, false, null, \"x\\\"y\\u00e9\"]} trailing garbage {", State::done, 54, ""},
      {"null", State::done, 4, ""},
      {"nullx", State::done, 4, ""},
      {"123", State::done, 3, ""},
      {"123 456", State::done, 3, ""},
      {"[1]]", State::done, 3, ""},
      {"\"str\"rest", State::done, 5, ""},
      {"", State::failed, 0, "EOF"},
      {" \t\r\n", State::failed, 0, "EOF"},
      {"{", State::failed, 0, "unexpected EOF"},
      {"{\"url\": \"http://x", State::failed, 0, "unexpected EOF"},
      {"[1,", State::failed, 0, "unexpected EOF"},
      {"tru", State::failed, 0, "unexpected EOF"},
      {"-", State::failed, 0, "unexpected EOF"},
      {"x", State::failed, 0, "invalid character 'x' looking for beginning of value"},
      {"{x", State::failed, 0, "invalid character 'x' looking for beginning of object key string"},
      {"{\"a\" 1}", State::failed, 0, "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", State::failed, 0, "invalid character '\"' after object key:value pair"},
      {"[1 2]", State::failed, 0, "invalid character '2' after array element"},
      {"[1,]", State::failed, 0, "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", State::failed, 0, "invalid character '}' looking for beginning of object key string"},
      {"\"a\nb\"", State::failed, 0, "invalid character '\\n' in string literal"},
      {"\"\\x\"", State::failed, 0, "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", State::failed, 0, "invalid character 'g' in \\u hexadecimal character escape"},
      {"01", State::done, 1, ""},
      {"-a", State::failed, 0, "invalid character 'a' in numeric literal"},
      {"1.e5", State::failed, 0, "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", State::failed, 0, "unexpected EOF"},
      {"1ex", State::failed, 0, "invalid character 'x' in exponent of numeric literal"},
      {"trux", State::failed, 0, "invalid character 'x' in literal true (expecting 'e')"},
      {"{'a':1}", State::failed, 0, "invalid character '\\'' looking for beginning of object key string"},
      {"\xff", State::failed, 0, "invalid character '\xc3\xbf' looking for beginning of value"},
  };
  for (auto& c : cases) {
    for (bool bytewise : {false, true}) {
      auto r = scan(c.text, bytewise);
      EXPECT_EQ(r.state, c.state) << c.text << (bytewise ? " (bytewise)" : "");
      EXPECT_EQ(r.error, c.error) << c.text << (bytewise ? " (bytewise)" : "");
      // A failed scan has no end to compare; the zeros in those rows are only fillers.
      if (c.state == State::done) {
        EXPECT_EQ(r.end, c.end) << c.text;
      }
    }
  }
}

TEST(JsonScanner, RefusesNestingBeyondTheLimit) {
  std::string ok(qv::JsonValueScanner::kMaxDepth, '[');
  ok += std::string(qv::JsonValueScanner::kMaxDepth, ']');
  EXPECT_EQ(scan(ok, false).state, State::done);
  // One bracket too many and none closed: the fault must come at that opening bracket, or the text
  // would end as "unexpected EOF" instead.
  std::string deep(qv::JsonValueScanner::kMaxDepth + 1, '[');
  auto r = scan(deep, false);
  EXPECT_EQ(r.state, State::failed);
  EXPECT_EQ(r.error, "invalid character '[' exceeded max depth");
}

// Guards string decoding: escapes, surrogate pairs, lone surrogates and
// invalid bytes as U+FFFD, well-formed UTF-8 kept.
TEST(JsonCursor, DecodesStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00x")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
      {"\"\xc3\xa9\xff\xe2\x82\"", "\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\u0000")", std::string("\0", 1)},
  };
  for (auto& [json, want] : cases) {
    qv::JsonCursor cursor(json);
    EXPECT_EQ(cursor.readString(), want) << json;
  }
}

// Guards the cursor's own checks: walked without the scanner first, text that
// is not one value fails with the scanner's words and is never read past its
// end (a member name cut short once was).
TEST(JsonCursor, ChecksWhatItWalks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":"x","b":[1,{"c":null}],"d":null})", ""},
      {R"({"a)", "unexpected EOF"},
      {R"({"a":"x)", "unexpected EOF"},
      {R"({"a":"x")", "unexpected EOF"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":"x",,"b":1})", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":[1,}})", "invalid character '}' looking for beginning of value"},
      {R"({"a":"\ud83d\u00"})", "invalid character '\"' in \\u hexadecimal character escape"},
      {R"({"a":nulL})", "invalid character 'L' in literal null (expecting 'l')"},
      {R"({} {})", "invalid character '{' after top-level value"},
      {R"({"p":["a", "b" ,null],"q":[]})", ""},
      {R"({"p":["a" "b"]})", "invalid character '\"' after array element"},
      {R"({"p":["a",]})", "invalid character ']' looking for beginning of value"},
      {R"({"p":["a")", "unexpected EOF"},
  };
  for (auto& [json, error] : cases) {
    qv::JsonCursor cursor(json);
    std::string name;
    cursor.beginObject();
    while (cursor.nextMember(name)) {
      auto kind = cursor.peek();
      if (kind == qv::JsonCursor::Kind::string) {
        cursor.readString();
      } else if (kind == qv::JsonCursor::Kind::array) {
        cursor.beginArray();
        while (cursor.nextElement()) {
          if (cursor.peek() == qv::JsonCursor::Kind::string) cursor.readString();
          else cursor.skipValue();
        }
      } else if (kind == qv::JsonCursor::Kind::null)
        cursor.readNull();
      else
        cursor.skipValue();
    }
    cursor.finish();
    EXPECT_EQ(cursor.failed(), !error.empty()) << json;
    EXPECT_EQ(cursor.error(), error) << json;
  }
}

}  // namespace
