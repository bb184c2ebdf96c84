// JSON text with the agent's wire rules.
#include "platform/json/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/base/ascii.hpp"
#include "platform/base/utf8.hpp"

namespace qv {

JsonObject& JsonObject::add(JsonName name, std::string_view text) {
  members_.emplace_back(name.text(), text);
  return *this;
}

JsonObject& JsonObject::add(JsonName name, std::int64_t number) {
  members_.emplace_back(name.text(), number);
  return *this;
}

JsonObject& JsonObject::add(JsonName name, const TextMap& map) {
  members_.emplace_back(name.text(), &map);
  return *this;
}

JsonObject& JsonObject::add(JsonName name, const PieceText& text) {
  members_.emplace_back(name.text(), &text);
  return *this;
}

JsonObject& JsonObject::add(JsonName name, AsBase64 bytes) {
  members_.emplace_back(name.text(), bytes);
  return *this;
}

JsonObject& JsonObject::add(JsonName name, const TextPairs& pairs) {
  members_.emplace_back(name.text(), &pairs);
  return *this;
}

JsonObject& JsonObject::add(JsonName name, FixedPoint number) {
  members_.emplace_back(name.text(), number);
  return *this;
}

JsonObject& JsonObject::add(JsonName name, RawJson value) {
  members_.emplace_back(name.text(), value);
  return *this;
}

JsonObject& JsonObject::addBool(JsonName name, bool value) {
  members_.emplace_back(name.text(), value);
  return *this;
}

JsonObject& JsonObject::addOwned(JsonName name, std::string text) {
  owned_.push_back(std::move(text));
  members_.emplace_back(name.text(), Owned{owned_.size() - 1, false});
  return *this;
}

JsonObject& JsonObject::addOwnedRaw(JsonName name, std::string json) {
  owned_.push_back(std::move(json));
  members_.emplace_back(name.text(), Owned{owned_.size() - 1, true});
  return *this;
}

namespace {

// Bytes written as they are, with no look at their neighbours.
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  appendJsonEscaped(out, s);
  out.push_back('"');
}

void appendJsonStrings(std::string& out, const std::vector<std::string>& texts) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendJsonString(out, texts[i]);
  }
  out.push_back(']');
}

namespace {

// Whether any of eight bytes is one that is not written as it is: a control,
// a byte past ASCII, or one of " \\ < > &. Bodies are mostly long runs of
// plain bytes, which this passes over eight at a time.
bool anySpecial(std::uint64_t v) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto zeroByte = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::uint64_t special = v & highs;                       // past ASCII
  special |= (v - 0x20 * ones) & ~v & highs;               // below 0x20
  for (std::uint64_t c : {0x22ULL, 0x5CULL, 0x3CULL, 0x3EULL, 0x26ULL}) special |= zeroByte(v ^ (c * ones));
  return special != 0;
}

// How far from `i` the bytes are all plain, sixteen at a time where the
// processor compares that many at once, else eight.
std::size_t plainRun(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), less = _mm_set1_epi8('<'),
                greater = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&'), space = _mm_set1_epi8(0x20);
  while (i + 16 <= s.size()) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // A signed compare takes bytes past ASCII for negative: below 0x20 too.
    __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                   _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, less), _mm_cmpeq_epi8(v, greater)),
                                                             _mm_cmpeq_epi8(v, amp))));
    if (_mm_movemask_epi8(special) != 0) break;
    i += 16;
  }
#endif
  std::uint64_t eight;
  while (i + 8 <= s.size() && (std::memcpy(&eight, s.data() + i, 8), !anySpecial(eight))) i += 8;
  return i;
}

}  // namespace

void appendJsonEscaped(std::string& out, std::string_view s) {
  std::size_t start = 0;  // start of the run of bytes copied as they are
  std::size_t i = 0;
  auto flush = [&](std::size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    // Past the long runs, the few plain bytes before the next special one
    // (and a short text's all) one at a time, without a call for each.
    i = plainRun(s, i);
    while (i < s.size() && kPlainAscii[static_cast<unsigned char>(s[i])]) ++i;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // other controls and < > &
          out += "\\u00";
          appendHex(out, c, 2);
      }
      start = ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
    } else {
      i += len;
    }
  }
  flush(i);
}

namespace {

template <class Members>
auto sortedByName(const Members& members) {
  using Member = typename Members::value_type;
  boost::container::small_vector<const Member*, 8> order;
  for (auto& m : members) order.push_back(&m);
  // Insertion sort: stable, and without the scratch buffer of std::stable_sort.
  for (std::size_t i = 1; i < order.size(); ++i)
    for (std::size_t j = i; j > 0 && order[j]->first < order[j - 1]->first; --j) std::swap(order[j], order[j - 1]);
  return order;
}

void appendMap(std::string& out, const TextMap& map) {
  // std::map already holds its keys in byte order.
  out.push_back('{');
  bool first = true;
  for (auto& [name, value] : map) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, name);
    out.push_back(':');
    appendJsonString(out, value);
  }
  out.push_back('}');
}

void appendFixedPoint(std::string& out, FixedPoint number) {
  std::uint64_t scale = 1;
  for (int i = 0; i < number.decimals; ++i) scale *= 10;
  std::uint64_t magnitude = number.units < 0 ? 0 - static_cast<std::uint64_t>(number.units)
                                             : static_cast<std::uint64_t>(number.units);
  if (number.units < 0) out.push_back('-');
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, magnitude / scale).ptr);
  std::uint64_t fraction = magnitude % scale;
  if (fraction == 0) return;
  // All the fraction's digits, leading zeros included, then less the trailing ones.
  char* end = digits + number.decimals;
  for (char* p = end; p > digits; --p, fraction /= 10) p[-1] = static_cast<char>('0' + fraction % 10);
  while (end[-1] == '0') --end;
  out.push_back('.');
  out.append(digits, end);
}

void appendPairs(std::string& out, const TextPairs& pairs) {
  out.push_back('[');
  bool first = true;
  for (auto& [name, value] : pairs) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    appendJsonString(out, name);
    out.push_back(',');
    appendJsonString(out, value);
    out.push_back(']');
  }
  out.push_back(']');
}

}  // namespace

void JsonObject::appendTo(std::string& out) const {
  Position at;
  appendPiece(out, SIZE_MAX, at);
}

namespace {

// Where a text may be cut so that no character is split: before a byte that
// is not a continuation byte. Past four continuation bytes in a row none
// belongs to a valid character, so any cut there is as good.
std::size_t characterBoundary(std::string_view s, std::size_t from, std::size_t end) {
  if (end >= s.size()) return s.size();
  for (std::size_t e = end, steps = 0; e > from && steps < 4; --e, ++steps)
    if ((static_cast<unsigned char>(s[e]) & 0xC0) != 0x80) return e;
  return end;
}

}  // namespace

namespace {

// A text member's value as the pieces it is held in; a plain text is one.
// Bytes written as base64 are held in pieces too, and any cut will do.
struct TextPieces {
  const std::string_view* single = nullptr;
  const PieceText* many = nullptr;
  bool base64 = false;
  const std::string* kept = nullptr;
  explicit operator bool() const { return single || many || kept; }
  std::size_t count() const { return many ? many->pieces().size() : 1; }
  std::string_view at(std::size_t i) const {
    return single ? *single : kept ? std::string_view(*kept) : std::string_view(many->pieces()[i]);
  }
};

template <class Owned, class Value, class Strings>
TextPieces textPieces(const Value& value, const Strings& owned) {
  if (auto* text = std::get_if<std::string_view>(&value)) return {text, nullptr};
  if (auto* pieces = std::get_if<const PieceText*>(&value)) return {nullptr, *pieces};
  if (auto* bytes = std::get_if<AsBase64>(&value)) return {nullptr, bytes->bytes, true};
  if (auto* kept = std::get_if<Owned>(&value); kept && !kept->raw) return {nullptr, nullptr, false, &owned[kept->index]};
  return {};
}

}  // namespace

bool JsonObject::appendPiece(std::string& out, std::size_t budget, Position& at) const {
  auto order = sortedByName(members_);
  const std::size_t start = out.size();
  auto spent = [&] { return out.size() - start; };
  if (at.member == 0 && !at.inText) out.push_back('{');
  while (at.member < order.size()) {
    auto* m = order[at.member];
    TextPieces text = textPieces<Owned>(m->second, owned_);
    if (!at.inText) {
      if (at.member > 0) out.push_back(',');
      appendJsonString(out, m->first);
      out.push_back(':');
      if (text) {
        out.push_back('"');
        at.inText = true;
        at.piece = 0;
        at.textOffset = 0;
      } else if (auto* number = std::get_if<std::int64_t>(&m->second)) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *number);
        out.append(digits, end);
      } else if (auto* map = std::get_if<const TextMap*>(&m->second)) {
        appendMap(out, **map);
      } else if (auto* fixed = std::get_if<FixedPoint>(&m->second)) {
        appendFixedPoint(out, *fixed);
      } else if (auto* raw = std::get_if<RawJson>(&m->second)) {
        out.append(raw->text);
      } else if (auto* kept = std::get_if<Owned>(&m->second)) {
        out.append(owned_[kept->index]);  // JSON already: a kept text was taken above
      } else if (auto* flag = std::get_if<bool>(&m->second)) {
        out.append(*flag ? "true" : "false");
      } else {
        appendPairs(out, *std::get<const TextPairs*>(m->second));
      }
    }
    if (at.inText) {
      // Pieces never split a character, so each is escaped on its own.
      while (at.piece < text.count()) {
        std::string_view piece = text.at(at.piece);
        std::size_t room = budget > spent() ? budget - spent() : 0;
        std::size_t end;
        if (text.base64) {
          // Four characters for three bytes; the alphabet needs no escapes.
          end = std::min(piece.size(), at.textOffset + std::max<std::size_t>(room / 4 * 3, 3072));
          at.base64.append(out, piece.substr(at.textOffset, end - at.textOffset));
        } else {
          end = characterBoundary(piece, at.textOffset, at.textOffset + std::max<std::size_t>(room, 4096));
          appendJsonEscaped(out, piece.substr(at.textOffset, end - at.textOffset));
        }
        at.textOffset = end;
        if (end == piece.size()) {
          ++at.piece;
          at.textOffset = 0;
        }
        if (spent() >= budget && at.piece < text.count()) return false;
      }
      if (text.base64) at.base64.finish(out);
      out.push_back('"');
      at.inText = false;
    }
    ++at.member;
    if (spent() >= budget && at.member < order.size()) return false;
  }
  out.push_back('}');
  ++at.member;
  return true;
}

std::size_t JsonObject::textSizeHint() const {
  std::size_t size = 0;
  for (auto& [name, value] : members_) {
    size += name.size();
    if (auto* text = std::get_if<std::string_view>(&value)) size += text->size();
    if (auto* pieces = std::get_if<const PieceText*>(&value)) size += (*pieces)->size();
    if (auto* bytes = std::get_if<AsBase64>(&value)) size += (bytes->bytes->size() + 2) / 3 * 4;
    if (auto* raw = std::get_if<RawJson>(&value)) size += raw->text.size();
    if (auto* kept = std::get_if<Owned>(&value)) size += owned_[kept->index].size();
    if (auto* map = std::get_if<const TextMap*>(&value))
      for (auto& [key, text] : **map) size += key.size() + text.size() + 6;
  }
  return size;
}

std::string JsonObject::text() const {
  std::string out;
  out.reserve(textSizeHint() + 16 * members_.size());  // room for the names' punctuation and short values
  appendTo(out);
  return out;
}

}  // namespace qv
