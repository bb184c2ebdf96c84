// The lexical rules of HTTP that requests are built with.
#include "platform/http_tokens.hpp"

namespace qv {

namespace {

// Bytes of 0x80 and above match neither test, so non-ASCII text is never a token.
bool isTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool isHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isTokenByte(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string upperMethod(std::string_view method) {
  std::string out;
  out.reserve(method.size());
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 32));
    } else if (method.substr(i, 2) == "\xc4\xb1") {  // U+0131 dotless i
      out.push_back('I');
      // Skips the second UTF-8 byte, so two input bytes become one letter.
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
  // Names that aren't tokens, including empty ones, come back untouched.
  if (!isHttpToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // A hyphen capitalises the next letter: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

}  // namespace qv
