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
// It refers to the text, so a temporary string does not compile here;
// JsonObject::addOwnedRaw keeps one.
struct RawJson {
  explicit RawJson(std::string_view json) : text(json) {}
  explicit RawJson(const char* json) : text(json) {}
  explicit RawJson(std::string&&) = delete;
  std::string_view text;
};

// A member's name. The object refers to it, so a temporary string does not
// compile here.
class JsonName {
 public:
  constexpr JsonName(const char* name) : text_(name) {}
  constexpr JsonName(std::string_view name) : text_(name) {}
  JsonName(const std::string& name) : text_(name) {}
  JsonName(std::string&&) = delete;
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// An object of text, integer, boolean, text-map and pair-list members. It
// refers to the texts, maps and lists it is given, which must outlive it: a
// temporary one does not compile. Text made for the object alone goes in
// through addOwned and addOwnedRaw, which keep it.
class JsonObject {
 public:
  JsonObject& add(JsonName name, std::string_view text);
  JsonObject& add(JsonName name, const char* text) { return add(name, std::string_view(text)); }
  JsonObject& add(JsonName name, std::int64_t number);
  JsonObject& add(JsonName name, const TextMap& map);
  JsonObject& add(JsonName name, const PieceText& text);
  JsonObject& add(JsonName name, AsBase64 bytes);
  // An array of [name, value] arrays, in the given order.
  JsonObject& add(JsonName name, const TextPairs& pairs);
  JsonObject& add(JsonName name, FixedPoint number);
  JsonObject& add(JsonName name, RawJson value);
  // Named apart: a bool would otherwise take any pointer or number.
  JsonObject& addBool(JsonName name, bool value);

  // A temporary would be gone before the object is written.
  JsonObject& add(JsonName, std::string&&) = delete;
  JsonObject& add(JsonName, TextMap&&) = delete;
  JsonObject& add(JsonName, PieceText&&) = delete;
  JsonObject& add(JsonName, TextPairs&&) = delete;

  // Text made for this object (a message put together, a nested object's
  // JSON), which the object keeps: the string is moved in, not copied.
  JsonObject& addOwned(JsonName name, std::string text);
  JsonObject& addOwnedRaw(JsonName name, std::string json);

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
  // Text the object keeps: its place in owned_, looked up when it is
  // written, as owned_ moves its strings when it grows. (Held apart, the
  // members stay trivial to copy and to destroy.)
  struct Owned {
    std::size_t index;
    bool raw;  // JSON already, written as it is
  };
  using Value = std::variant<std::string_view, std::int64_t, const TextMap*, const PieceText*, AsBase64, const TextPairs*,
                             FixedPoint, RawJson, bool, Owned>;
  // Replies have a handful of members; keep them off the heap.
  boost::container::small_vector<std::pair<std::string_view, Value>, 8> members_;
  boost::container::small_vector<std::string, 2> owned_;
};

// A JSON array of the strings, in order.
void appendJsonStrings(std::string& out, const std::vector<std::string>& texts);

// A JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text);
// The same without the quotes.
void appendJsonEscaped(std::string& out, std::string_view text);

}  // namespace qv
