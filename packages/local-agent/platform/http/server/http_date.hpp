// The Date field of replies.
#pragma once

#include <string_view>

namespace qv {

// The current time as an HTTP date ("Tue, 15 Dec 2026 21:53:33 GMT"), made
// once a second on each thread.
std::string_view httpDate();

}  // namespace qv
