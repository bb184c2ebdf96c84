// The Date field of replies.
#include "platform/http/server/http_date.hpp"

#include <ctime>

#include "platform/base/calendar.hpp"

namespace qv {

// Formats the time only when the second has changed; the returned view points into this thread's
// buffer, which a later call may rewrite.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc = utcTime(now);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedSecond = now;
  }
  return {text, length};
}

}  // namespace qv
