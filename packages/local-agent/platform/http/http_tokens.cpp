// The lexical rules of HTTP.
#include "platform/http/http_tokens.hpp"

#include "platform/base/ascii.hpp"

namespace qv {

namespace {

// isHttpToken puts each byte of a text through this test, and canonicalHeaderName recases a name
// only when all of them pass. hasToken and upperMethod do not use it: they accept text that is no
// token.
bool isTokenByte(unsigned char c) {
  if (isAlnum(c)) return true;
  return c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool isHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isTokenByte(static_cast<unsigned char>(c))) return false;
  return true;
}

bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    // Each piece is compared whole: "close, Upgrade" gives "close" and "Upgrade", so "up" does not
    // match. Without a comma, substr takes all that is left.
    if (equalsIgnoreCase(trimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string upperMethod(std::string_view method) {
  std::string out;
  out.reserve(method.size());
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(upperAsciiChar(c));
    } else if (method.substr(i, 2) == "\xc4\xb1") {  // U+0131 dotless i
      out.push_back('I');
      // Steps over the letter's second byte, which would otherwise be copied after the capital.
      ++i;
    } else if (method.substr(i, 2) == "\xc5\xbf") {  // U+017F long s
      out.push_back('S');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string canonicalHeaderName(std::string_view name) {
  if (!isHttpToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? upperAsciiChar(c) : lowerAsciiChar(c);
    // The first letter and each one after a hyphen are capitals, the rest small.
    upper = c == '-';
  }
  return out;
}

}  // namespace qv
