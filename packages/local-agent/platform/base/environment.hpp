// The process environment, read as text.
#pragma once

#include <string>

namespace qv {

// An environment variable's value in UTF-8; unset and empty are alike.
std::string environmentText(const char* name);

// Whether the variable exists, even with an empty value.
bool environmentHas(const char* name);

}  // namespace qv
