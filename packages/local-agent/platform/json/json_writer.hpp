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

#include "platform/base/piece_text.hpp"

namespace qv {

using TextMap = std::map<std::string, std::string>;

// An object of text, integer and text-map members. It refers to the texts it is
// given, which must outlive it.
class JsonObject {
 public:
  JsonObject& add(std::string_view name, std::string_view text);
  JsonObject& add(std::string_view name, const char* text) { return add(name, std::string_view(text)); }
  JsonObject& add(std::string_view name, std::int64_t number);
  JsonObject& add(std::string_view name, const TextMap& map);
  JsonObject& add(std::string_view name, const PieceText& text);

  // The compact object, members in ascending byte order of their names.
  void appendTo(std::string& out) const;

  // Where a serialisation in pieces has got to.
  struct Position {
    std::size_t member = 0;      // in name order
    std::size_t piece = 0;       // within a text member's value
    std::size_t textOffset = 0;  // within that piece
    bool inText = false;
  };
  // Appends the next piece, of about `budget` bytes or more, so that a long
  // text is never serialised whole; true once the object is complete. A text
  // is cut only before a byte that starts a character.
  bool appendPiece(std::string& out, std::size_t budget, Position& at) const;
  // The size of the members' texts, which the serialised object is at least.
  std::size_t textSizeHint() const;
  std::string text() const;

 private:
  using Value = std::variant<std::string_view, std::int64_t, const TextMap*, const PieceText*>;
  // Replies have a handful of members; keep them off the heap.
  boost::container::small_vector<std::pair<std::string_view, Value>, 8> members_;
};

// A JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text);
// The same without the quotes.
void appendJsonEscaped(std::string& out, std::string_view text);

}  // namespace qv
