// Texts as error messages show them: names and values in double quotes,
// system errors in lower case.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace qv {

// A text in double quotes with backslash escapes for quotes, backslashes,
// invalid bytes and characters that do not print.
std::string quoteText(std::string_view text);

// The system's text for an error, starting in lower case (unless it starts
// with an abbreviation).
std::string systemErrorText(const boost::system::error_code& ec);

}  // namespace qv
