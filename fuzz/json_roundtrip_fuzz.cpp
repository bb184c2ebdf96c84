// The JSON writer and reader together: what JsonObject and appendJsonString
// write, the scanner accepts whole and the cursor reads back to the same
// texts, each byte that is no part of well-formed UTF-8 read as U+FFFD. The
// input is texts separated by NUL: name, value, name, value...; the first
// quarter of the pairs goes into a map member. The first byte is also the
// budget of a serialisation in pieces, which must give the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json_reader.hpp"
#include "platform/json/json_writer.hpp"

namespace {

// The length of the well-formed UTF-8 sequence at s[i] by the table of
// well-formed byte sequences, or 0; written apart from the agent's decoder on
// purpose.
std::size_t wellFormedAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
  unsigned c = b(0);
  if (c <= 0x7F) return 1;
  if (in(c, 0xC2, 0xDF)) return in(b(1), 0x80, 0xBF) ? 2 : 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (in(c, 0xE0, 0xEF)) return in(b(1), lo, hi) && in(b(2), 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (in(c, 0xF0, 0xF4)) return in(b(1), lo, hi) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
  return 0;
}

std::string readable(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = wellFormedAt(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

enum class Kind { text, number, map };
struct Member {
  std::string_view name, text;
  Kind kind;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A reply has a handful of members (the object sorts them again for each
  // piece); past 64 texts the rest of the input is the last.
  std::vector<std::string_view> texts;
  for (std::size_t start = 0;;) {
    std::size_t nul = texts.size() < 63 ? input.find('\0', start) : std::string_view::npos;
    texts.push_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  // One string alone.
  std::string literal;
  qv::appendJsonString(literal, input);
  {
    qv::JsonCursor cursor(literal);
    check(cursor.peek() == qv::JsonCursor::Kind::string);
    check(cursor.readString() == readable(input));
  }

  // An object: text members, a number, and a map.
  std::size_t inMap = texts.size() / 8;
  qv::JsonObject object;
  qv::TextMap map;
  std::vector<Member> want;
  for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
    if (i / 2 < inMap) {
      map[std::string(texts[i])] = texts[i + 1];
    } else {
      object.add(texts[i], texts[i + 1]);
      want.push_back({texts[i], texts[i + 1], Kind::text});
    }
  }
  const std::int64_t number = -static_cast<std::int64_t>(size) * 1000003;
  object.add("\x7f number", number);
  want.push_back({"\x7f number", {}, Kind::number});
  object.add("\x7f map", map);
  want.push_back({"\x7f map", {}, Kind::map});
  std::string whole = object.text();

  std::string pieces;
  qv::JsonObject::Position at;
  std::size_t budget = size > 0 ? data[0] : 1;
  for (int n = 0; !object.appendPiece(pieces, budget, at); ++n) check(n < 100000);
  check(pieces == whole);

  qv::JsonValueScanner scanner;
  scanner.feed(whole);
  check(scanner.finish() == qv::JsonValueScanner::State::done && scanner.end() == whole.size());

  // The members in ascending byte order of their names as given, equal names
  // in the order added.
  std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.name < b.name; });
  qv::JsonCursor cursor(whole);
  check(cursor.peek() == qv::JsonCursor::Kind::object);
  cursor.beginObject();
  std::string name;
  for (auto& member : want) {
    check(cursor.nextMember(name));
    check(name == readable(member.name));
    switch (member.kind) {
      case Kind::number:
        check(cursor.peek() == qv::JsonCursor::Kind::number);
        cursor.skipValue();
        break;
      case Kind::map:
        check(cursor.peek() == qv::JsonCursor::Kind::object);
        cursor.beginObject();
        for (auto& [key, value] : map) {
          check(cursor.nextMember(name) && name == readable(key));
          check(cursor.peek() == qv::JsonCursor::Kind::string && cursor.readString() == readable(value));
        }
        check(!cursor.nextMember(name));
        break;
      case Kind::text:
        check(cursor.peek() == qv::JsonCursor::Kind::string);
        check(cursor.readString() == readable(member.text));
    }
  }
  check(!cursor.nextMember(name));
  check(whole.find("\"\x7f number\":" + std::to_string(number)) != std::string::npos);
  return 0;
}
