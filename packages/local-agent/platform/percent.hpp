// Percent-encoding as URLs use it.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Decodes every %XX (and "+" as a blank when asked); false when an escape
// is malformed.
bool percentDecode(std::string_view in, std::string& out, bool plusAsSpace = false);

// False when a "%" is not followed by two hexadecimal digits.
bool validPercentEscapes(std::string_view text);

}  // namespace qv
