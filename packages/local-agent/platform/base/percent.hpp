// Percent-encoding as URLs use it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Decodes every %XX (and "+" as a blank when asked) into out; false when an
// escape is malformed. out is a buffer the caller may reuse: the router
// decodes each segment for every route it tries, and the query each pair,
// where a new string per call took twice as long.
bool percentDecode(std::string_view in, std::string& out, bool plusAsSpace = false);

// Where the first "%" stands that is not followed by two hexadecimal digits,
// or npos.
std::size_t firstBadEscape(std::string_view text);
inline bool validPercentEscapes(std::string_view text) { return firstBadEscape(text) == std::string_view::npos; }

// "%" and the byte in two upper-case hexadecimal digits.
void appendPercentEscape(std::string& out, unsigned char byte);

}  // namespace qv
