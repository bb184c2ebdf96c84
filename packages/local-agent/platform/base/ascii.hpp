// ASCII text rules that header values, host names, URLs and environment
// settings share: character classes, letter case, blanks, hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace qv {

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isAlnum(unsigned char c) { return isDigit(c) || isAlpha(c); }
inline bool isDigits(std::string_view text) {
  for (char c : text)
    if (!isDigit(static_cast<unsigned char>(c))) return false;
  return true;
}

inline char lowerAsciiChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
inline char upperAsciiChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

inline std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAsciiChar(c);
  return out;
}

// Equal when ASCII letters are compared without regard to their case.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAsciiChar(a[i]) != lowerAsciiChar(b[i])) return false;
  return true;
}

// Without the spaces and tabs at either end.
inline std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of a hexadecimal digit, or -1.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class HexCase { lower, upper };

// The digit for a value from 0 to 15.
inline char hexDigit(unsigned value, HexCase letters = HexCase::lower) {
  char c = "0123456789abcdef"[value & 0xF];
  return letters == HexCase::upper ? upperAsciiChar(c) : c;
}

// The value's lowest `digits` hexadecimal digits, most significant first.
inline void appendHex(std::string& out, unsigned long value, int digits, HexCase letters = HexCase::lower) {
  for (int d = digits - 1; d >= 0; --d) out.push_back(hexDigit(static_cast<unsigned>(value >> (4 * d)), letters));
}

}  // namespace qv
