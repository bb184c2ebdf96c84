// Whether libcurl is there to be used. On Linux the agent opens it on the
// first hop that needs it; Windows links it in, so it is always there.
#pragma once

#include <string>

namespace qv {

// Empty when libcurl's functions can be called; otherwise why not, and the
// hop must fail with that text rather than call them.
const std::string& curlLibraryProblem();

}  // namespace qv
