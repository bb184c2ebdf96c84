// Percent-encoding as URLs use it.
#include "platform/base/percent.hpp"

#include "platform/base/ascii.hpp"

namespace qv {

namespace {

bool escapeAt(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 && hexDigitValue(s[i + 2]) >= 0;
}

}  // namespace

bool percentDecode(std::string_view in, std::string& out, bool plusAsSpace) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else if (c == '%') {
      if (!escapeAt(in, i)) return false;
      out.push_back(static_cast<char>(hexDigitValue(in[i + 1]) * 16 + hexDigitValue(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::size_t firstBadEscape(std::string_view s) {
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3))
    if (!escapeAt(s, i)) return i;
  return std::string_view::npos;
}

void appendPercentEscape(std::string& out, unsigned char byte) {
  out.push_back('%');
  appendHex(out, byte, 2, HexCase::upper);
}

}  // namespace qv
