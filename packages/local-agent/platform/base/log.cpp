// Dated log lines on standard error.
#include "platform/base/log.hpp"

#include <cstdio>
#include <unistd.h>

namespace qv {

std::string logPrefix(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, n);
}

void logLine(std::string_view message) {
  std::string line = logPrefix(std::time(nullptr));
  line.append(message);
  line.push_back('\n');
  // One write keeps lines from concurrent threads whole.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace qv
