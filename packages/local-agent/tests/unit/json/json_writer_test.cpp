// The JSON writer's wire rules.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "platform/json/json_writer.hpp"

namespace {

// The object refers to what it is given: a temporary, gone before the object
// is written, must not compile, whereas a named value must.
template <class Value>
concept AddableValue = requires(qv::JsonObject& o, Value&& v) { o.add("x", std::forward<Value>(v)); };
template <class Name>
concept AddableName = requires(qv::JsonObject& o, Name&& n) { o.add(std::forward<Name>(n), "x"); };
static_assert(!AddableValue<std::string> && !AddableValue<qv::TextMap> && !AddableValue<qv::PieceText> &&
              !AddableValue<qv::TextPairs>);
static_assert(AddableValue<std::string&> && AddableValue<const std::string&> && AddableValue<const qv::TextMap&> &&
              AddableValue<qv::PieceText&> && AddableValue<const qv::TextPairs&> && AddableValue<std::string_view>);
static_assert(!AddableName<std::string> && AddableName<const std::string&> && AddableName<std::string_view>);
static_assert(!std::is_constructible_v<qv::RawJson, std::string> && std::is_constructible_v<qv::RawJson, std::string&> &&
              std::is_constructible_v<qv::RawJson, const char*>);

std::string jsonQuoted(std::string_view text) {
  std::string out;
  qv::appendJsonString(out, text);
  return out;
}

// Guards the escapes: HTML-sensitive characters, controls, line separators,
// and one \ufffd per byte that is not part of well-formed UTF-8.
TEST(JsonWriter, EscapesText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"\x7f", "\"\x7f\""},
      {"/", "\"/\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                  // a real U+FFFD stays raw
      {"\xff", "\"\\ufffd\""},
      {"a\xe2\x82", "\"a\\ufffd\\ufffd\""},                  // truncated: one per byte
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                    // overlong
      {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},         // overlong three-byte form
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},         // surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {"\x80x", "\"\\ufffdx\""},                             // lone continuation byte
      {"\r\n\xff<", "\"\\r\\n\\ufffd\\u003c\""},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(jsonQuoted(in), want) << "input bytes: " << in;
}

TEST(JsonWriter, EscapesLongTextsWhole) {
  // A character that straddles the writer's internal slices stays whole.
  std::string text = std::string(4095, 'a') + "\xc3\xa9<" + std::string(5000, 'b') + "\xff";
  // Appended, not added: GCC 12 warns of an overlap in a quote put before a string.
  std::string want = "\"";
  want.append(4095, 'a').append("\xc3\xa9\\u003c").append(5000, 'b').append("\\ufffd\"");
  EXPECT_EQ(jsonQuoted(text), want);
}

TEST(JsonWriter, SortsMembersAndNestsMaps) {
  qv::TextMap headers{{"b", "2"}, {"A", "1"}, {"a<", "x"}};
  qv::TextMap empty;
  qv::JsonObject o;
  o.add("zeta", "z").add("Alpha", std::int64_t{-12}).add("headers", headers).add("empty", empty).add("beta", "");
  EXPECT_EQ(o.text(), "{\"Alpha\":-12,\"beta\":\"\",\"empty\":{},\"headers\":{\"A\":\"1\",\"a\\u003c\":\"x\",\"b\":\"2\"},\"zeta\":\"z\"}");
}

TEST(JsonWriter, SortsNamesByByteValue) {
  qv::JsonObject o;
  o.add("\xc3\xa9", "1").add("z", "2").add("Z", "3");
  EXPECT_EQ(o.text(), "{\"Z\":\"3\",\"z\":\"2\",\"\xc3\xa9\":\"1\"}");
}

// Guards serialising in pieces: whatever the budget, the pieces join to the
// whole text, and no cut splits a character or an escape.
TEST(JsonWriter, PiecesJoinToTheWholeText) {
  // The smallest piece of a text is 4096 bytes: characters across that cut.
  auto around = [](std::string middle, std::size_t before = 4095) {
    return std::string(before, 'a') + middle + std::string(6000, 'b');
  };
  // Each text and its JSON string, as the escaping rules write it.
  auto escapedAround = [](std::string_view middle, std::size_t before = 4095) {
    std::string json = "\"";
    return json.append(before, 'a').append(middle).append(6000, 'b').append("\"");
  };
  const std::vector<std::pair<std::string, std::string>> texts = {
      {around("\xc3\xa9"), escapedAround("\xc3\xa9")},
      {around("\xe2\x80\xa8"), escapedAround("\\u2028")},  // U+2028, escaped only when whole
      {around("\xe2\x80\xa8", 4094), escapedAround("\\u2028", 4094)},
      {around("\xf0\x9f\x98\x80<>&\"\\\n", 4093),
       escapedAround("\xf0\x9f\x98\x80\\u003c\\u003e\\u0026\\\"\\\\\\n", 4093)},
      // A whole sequence, then stray continuation bytes.
      {around("\xe2\x82" "\x80\x80\x80\x80\x80", 4092),
       escapedAround("\xe2\x82\x80\\ufffd\\ufffd\\ufffd\\ufffd", 4092)},
      {around("\xff\xfe"), escapedAround("\\ufffd\\ufffd")},
      {"", "\"\""},
  };
  qv::TextMap headers{{"A", "1"}};
  for (const auto& [text, json] : texts) {
    for (std::size_t budget : {std::size_t{1}, std::size_t{100}, std::size_t{5000}, std::size_t{1} << 20}) {
      qv::JsonObject o;
      o.add("body", text).add("count", std::int64_t{3}).add("headers", headers).add("tail", text);
      qv::JsonObject::Position at;
      std::string joined, piece;
      int pieces = 0;
      for (bool complete = false; !complete; ++pieces) {
        piece.clear();
        complete = o.appendPiece(piece, budget, at);
        joined += piece;
      }
      std::string whole = "{\"body\":";
      whole.append(json).append(",\"count\":3,\"headers\":{\"A\":\"1\"},\"tail\":").append(json).append("}");
      EXPECT_EQ(joined, whole) << "budget " << budget;
      if (budget < 4096 && !text.empty()) {
        EXPECT_GT(pieces, 2) << "budget " << budget;
      }
    }
  }
}

// A text held in pieces reads and escapes as the same text in one string,
// whatever character straddles the point where a piece is full and however
// the appends are cut.
TEST(JsonWriter, TextInPiecesIsTheWholeText) {
  constexpr std::size_t full = qv::PieceText::kPieceSize;
  const std::vector<std::string> middles = {
      "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xe2\x82" "\x80\x80\x80\x80\x80", "\xff\x80", "<z",
  };
  for (const auto& middle : middles) {
    for (std::size_t before : {full - 3, full - 2, full - 1, full, full + 1}) {
      std::string text = std::string(before, 'a') + middle + std::string(full + 10, 'b') + middle;
      for (std::size_t step : {std::size_t{1} << 16, full - 1, std::size_t{3} * full}) {
        qv::PieceText pieces;
        for (std::size_t at = 0; at < text.size(); at += step) pieces.append(std::string_view(text).substr(at, step));
        ASSERT_EQ(pieces.size(), text.size());
        ASSERT_TRUE(pieces == text);
        for (auto& piece : pieces.pieces()) ASSERT_LE(piece.size(), full);
        qv::JsonObject inPieces, whole;
        inPieces.add("body", pieces);
        whole.add("body", text);
        ASSERT_EQ(inPieces.text(), whole.text()) << "before " << before << " step " << step;
      }
    }
  }
}

// Bytes held in pieces (whose sizes are no multiple of three) come out as the
// base64 of the whole, however the serialising is cut.
TEST(JsonWriter, BytesAsBase64AreTheBase64OfTheWhole) {
  std::string bytes;
  for (std::size_t i = 0; i < qv::PieceText::kPieceSize * 2 + 1234; ++i) bytes.push_back(static_cast<char>(i * 131 % 251));
  bytes += "\xe2\x82";  // a character cut at the end
  qv::PieceText pieces;
  for (std::size_t at = 0; at < bytes.size(); at += 100000) pieces.append(std::string_view(bytes).substr(at, 100000));
  ASSERT_GT(pieces.pieces().size(), 2u);
  const std::string whole = "{\"body\":\"" + qv::base64Encode(bytes) + "\",\"n\":1}";
  for (std::size_t budget : {std::size_t{1}, std::size_t{5000}, std::size_t{1} << 20, SIZE_MAX}) {
    qv::JsonObject o;
    o.add("body", qv::AsBase64{&pieces}).add("n", std::int64_t{1});
    qv::JsonObject::Position at;
    std::string joined;
    while (!o.appendPiece(joined, budget, at)) {
    }
    ASSERT_EQ(joined, whole) << "budget " << budget;
  }
  qv::PieceText none;
  EXPECT_EQ(qv::JsonObject().add("body", qv::AsBase64{&none}).text(), "{\"body\":\"\"}");
}

TEST(JsonWriter, PairsKeepTheirOrderAndRepeats) {
  qv::TextPairs pairs{{"Set-Cookie", "a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT"}, {"B", "<"}, {"Set-Cookie", "b=2"}};
  qv::TextPairs none;
  qv::JsonObject o;
  o.add("list", pairs).add("empty", none);
  EXPECT_EQ(o.text(),
            "{\"empty\":[],\"list\":[[\"Set-Cookie\",\"a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT\"],[\"B\",\"\\u003c\"],"
            "[\"Set-Cookie\",\"b=2\"]]}");
}

// Guards the timings' numbers (no trailing zeros, no fraction when whole,
// the sign before the integer part), booleans, and nested JSON made apart.
TEST(JsonWriter, FixedPointBooleansAndNestedValues) {
  std::string strings;
  qv::appendJsonStrings(strings, {"a", "<b>"});
  qv::JsonObject o;
  o.add("a", qv::FixedPoint{1234, 3})
      .add("b", qv::FixedPoint{1200, 3})
      .add("c", qv::FixedPoint{5, 3})
      .add("d", qv::FixedPoint{0, 3})
      .add("e", qv::FixedPoint{-1500, 3})
      .add("f", qv::FixedPoint{7000, 3})
      .addBool("g", true)
      .addBool("h", false)
      .add("i", qv::RawJson{strings});
  EXPECT_EQ(o.text(),
            "{\"a\":1.234,\"b\":1.2,\"c\":0.005,\"d\":0,\"e\":-1.5,\"f\":7,\"g\":true,\"h\":false,"
            "\"i\":[\"a\",\"\\u003cb\\u003e\"]}");
}

// Guards the text the object keeps: it outlives the caller's strings and
// the object's storage growing (past eight members, past two kept texts),
// short strings (held inside the string itself) as well as long ones, whole
// or in pieces.
TEST(JsonWriter, KeepsTheTextItOwns) {
  const std::string longText = "long enough to live on the heap <" + std::string(40, 'x') + ">";
  const std::string want = "{\"a\":\"1\",\"b\":\"2\",\"c\":\"3\",\"d\":\"4\",\"e\":\"5\",\"f\":\"6\",\"g\":\"7\","
                           "\"h\":\"8\",\"long\":\"long enough to live on the heap \\u003c" +
                           std::string(40, 'x') + "\\u003e\",\"raw\":{\"n\":1},\"short\":\"\\u003c\\u003e\"}";
  qv::JsonObject o;
  {
    std::string shortText = "<>", json = "{\"n\":1}", copy = longText;
    o.addOwned("short", std::move(shortText)).addOwnedRaw("raw", std::move(json)).addOwned("long", std::move(copy));
  }
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"})
    o.addOwned(name, std::to_string(name[0] - 'a' + 1));
  EXPECT_EQ(o.text(), want);
  qv::JsonObject::Position at;
  std::string joined;
  while (!o.appendPiece(joined, 1, at)) {
  }
  EXPECT_EQ(joined, want);
}

// Guards the runs of plain bytes passed over many at a time: a byte that
// needs escaping is found at every place of a run, whatever it is.
TEST(JsonWriter, FindsEachSpecialByteInALongRun) {
  const std::vector<std::pair<std::string, std::string>> specials = {
      {"\"", "\\\""},          {"\\", "\\\\"},          {"<", "\\u003c"},           {">", "\\u003e"},
      {"&", "\\u0026"},         {"\x01", "\\u0001"},       {"\x1f", "\\u001f"},       {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"},       {"\xe2\x80\xa8", "\\u2028"},
  };
  for (auto& [special, escaped] : specials) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text = std::string(at, 'a') + special + std::string(37, 'b');
      std::string out;
      qv::appendJsonEscaped(out, text);
      EXPECT_EQ(out, std::string(at, 'a') + escaped + std::string(37, 'b')) << at;
    }
  }
}

}  // namespace
