// The registry's reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace qv {

// The standard reason phrase of a status code, empty when it has none.
std::string_view statusPhrase(int status);

}  // namespace qv
