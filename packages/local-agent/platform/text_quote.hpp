// Texts in double quotes, as error messages show names and values.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// A text in double quotes with backslash escapes for quotes, backslashes,
// invalid bytes and characters that do not print.
std::string quoteText(std::string_view text);

}  // namespace qv
