// JSON text with the agent's wire rules: compact, members sorted by name,
// HTML-sensitive characters escaped, one \ufffd for each invalid byte.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/piece_text.hpp"

namespace qv {

using TextMap = std::map<std::string, std::string>;
using TextPairs = std::vector<std::pair<std::string, std::string>>;

// Bytes to be written as a base64 string rather than as text.
struct AsBase64 {
  const PieceText* bytes;
};

// A number with a fixed count of decimals, given in units of the last one
// (1234 with 3 decimals is 1.234); trailing zeros are left off.
struct FixedPoint {
  std::int64_t units;
  int decimals;
};

// A value that is JSON text already (an object or array made elsewhere).
struct RawJson {
  std::string_view text;
};

// An object of text, integer, boolean, text-map and pair-list members. It refers to the texts it is
// given, which must outlive it.
class JsonObject {
 public:
  JsonObject& add(std::string_view name, std::string_view text);
  JsonObject& add(std::string_view name, const char* text) { return add(name, std::string_view(text)); }
  JsonObject& add(std::string_view name, std::int64_t number);
  JsonObject& add(std::string_view name, const TextMap& map);
  JsonObject& add(std::string_view name, const PieceText& text);
  JsonObject& add(std::string_view name, AsBase64 bytes);
  // An array of [name, value] arrays, in the given order.
  JsonObject& add(std::string_view name, const TextPairs& pairs);
  JsonObject& add(std::string_view name, FixedPoint number);
  JsonObject& add(std::string_view name, RawJson value);
  // Named apart: a bool would otherwise take any pointer or number.
  JsonObject& addBool(std::string_view name, bool value);

  // The compact object, members in ascending byte order of their names.
  void appendTo(std::string& out) const;

  // Where a serialisation in pieces has got to.
  struct Position {
    std::size_t member = 0;      // in name order
    std::size_t piece = 0;       // within a text member's value
    std::size_t textOffset = 0;  // within that piece
    bool inText = false;
    Base64Stream base64;  // a base64 member's group left open between pieces
  };
  // Appends the next piece, of about `budget` bytes or more, so that a long
  // text is never serialised whole; true once the object is complete. A text
  // is cut only before a byte that starts a character.
  bool appendPiece(std::string& out, std::size_t budget, Position& at) const;
  // The size of the members' texts, maps and ready JSON, which the serialised object is at least.
  std::size_t textSizeHint() const;
  std::string text() const;

 private:
  using Value = std::variant<std::string_view, std::int64_t, const TextMap*, const PieceText*, AsBase64, const TextPairs*,
                             FixedPoint, RawJson, bool>;
  // Replies have a handful of members; keep them off the heap.
  boost::container::small_vector<std::pair<std::string_view, Value>, 8> members_;
};

// A JSON array of the strings, in order.
void appendJsonStrings(std::string& out, const std::vector<std::string>& texts);

// A JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text);
// The same without the quotes.
void appendJsonEscaped(std::string& out, std::string_view text);

}  // namespace qv
