// Broken-down time, safe across threads on every system.
#pragma once

#include <ctime>

namespace qv {

inline std::tm utcTime(std::time_t when) {
  std::tm out{};
#if defined(_WIN32)
  gmtime_s(&out, &when);
#else
  gmtime_r(&when, &out);
#endif
  return out;
}

inline std::tm localTime(std::time_t when) {
  std::tm out{};
#if defined(_WIN32)
  localtime_s(&out, &when);
#else
  localtime_r(&when, &out);
#endif
  return out;
}

}  // namespace qv
