// Reading a parameter from a URL query string.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The first value of the parameter named exactly `name`, percent-decoded with
// "+" as a space; empty when absent. Pairs holding ";", empty pairs and pairs
// with a malformed escape are skipped; a query of more than 10000 pairs is not
// read at all.
std::string queryValue(std::string_view query, std::string_view name);

}  // namespace qv
