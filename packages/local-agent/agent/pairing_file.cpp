// Writing and reading the kept pairings' file.
#include "agent/pairing_file.hpp"

#include <algorithm>
#include <charconv>

#include "platform/base/ascii.hpp"
#include "platform/json/json_reader.hpp"
#include "platform/json/json_writer.hpp"

namespace qv {

std::string pairingFileText(const std::vector<KeptPairing>& pairings) {
  std::string out = "{\"pairings\":{";
  bool first = true;
  for (const auto& p : pairings) {
    if (!first) out += ',';
    first = false;
    out += "\n  ";
    appendJsonString(out, p.id);
    JsonObject entry;
    entry.add("created", p.createdMs)
        .add("lastUsed", p.lastUsedMs)
        .add("name", p.name)
        .add("origin", p.origin)
        .add("tokenSha256", p.tokenSha256);
    out += ':';
    entry.appendTo(out);
  }
  if (!pairings.empty()) out += '\n';
  out += "},\"version\":1}\n";
  return out;
}

namespace {

bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool readWholeNumber(JsonCursor& cursor, std::int64_t& out) {
  if (cursor.peek() != JsonCursor::Kind::number) return false;
  std::string_view digits = cursor.readValueText();
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size() && out >= 0;
}

bool readText(JsonCursor& cursor, std::string& out) {
  if (cursor.peek() != JsonCursor::Kind::string) return false;
  out = cursor.readString();
  return !cursor.failed();
}

Failure bad(std::string why) { return Failure{"not a pairings file: " + why}; }

}  // namespace

Result<std::vector<KeptPairing>> parsePairingFile(std::string_view text) {
  JsonValueScanner scanner;
  scanner.feed(text);
  if (scanner.finish() != JsonValueScanner::State::done) return bad(scanner.error().empty() ? "no value" : scanner.error());
  JsonCursor cursor(text);
  if (cursor.peek() != JsonCursor::Kind::object) return bad("not an object");
  std::vector<KeptPairing> pairings;
  bool sawPairings = false, sawVersion = false;
  std::string member;
  cursor.beginObject();
  while (cursor.nextMember(member)) {
    if (member == "version") {
      std::int64_t version = 0;
      if (!readWholeNumber(cursor, version) || version != 1) return bad("unknown version");
      sawVersion = true;
    } else if (member == "pairings") {
      if (cursor.peek() != JsonCursor::Kind::object) return bad("\"pairings\" is not an object");
      sawPairings = true;
      std::string id;
      cursor.beginObject();
      while (cursor.nextMember(id)) {
        if (cursor.peek() != JsonCursor::Kind::object) return bad("a pairing is not an object");
        KeptPairing p;
        p.id = id;
        int seen = 0;
        std::string field;
        cursor.beginObject();
        while (cursor.nextMember(field)) {
          bool ok = true;
          if (field == "created") ok = readWholeNumber(cursor, p.createdMs), seen |= 1;
          else if (field == "lastUsed") ok = readWholeNumber(cursor, p.lastUsedMs), seen |= 2;
          else if (field == "name") ok = readText(cursor, p.name), seen |= 4;
          else if (field == "origin") ok = readText(cursor, p.origin), seen |= 8;
          else if (field == "tokenSha256") ok = readText(cursor, p.tokenSha256), seen |= 16;
          else cursor.skipValue();
          if (!ok) return bad("pairing " + id + ": \"" + field + "\" has the wrong kind");
        }
        if (seen != 31) return bad("pairing " + id + " lacks a member");
        if (p.id.empty() || !isLowerHex(p.id) || p.origin.empty() || p.tokenSha256.size() != 64 ||
            !isLowerHex(p.tokenSha256))
          return bad("pairing " + id + " is malformed");
        pairings.push_back(std::move(p));
      }
    } else {
      cursor.skipValue();
    }
  }
  cursor.finish();
  if (cursor.failed()) return bad(cursor.error());
  if (!sawPairings || !sawVersion) return bad("\"pairings\" or \"version\" is missing");
  return pairings;
}

}  // namespace qv
