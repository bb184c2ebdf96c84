// Windows links its static libcurl: it is always there.
#include "platform/http/client/curl_library.hpp"

namespace qv {

const std::string& curlLibraryProblem() {
  static const std::string none;
  return none;
}

}  // namespace qv
