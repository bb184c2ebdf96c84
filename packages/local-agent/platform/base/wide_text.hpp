// UTF-8 and the UTF-16 of the Windows API.
#pragma once

#include <string>
#include <string_view>

namespace qv {

std::wstring widenText(std::string_view utf8);
std::string narrowText(std::wstring_view utf16);

}  // namespace qv
