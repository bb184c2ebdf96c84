// Dated log lines on standard error, and on the sink when one is set.
#include "platform/base/log.hpp"

#include <atomic>
#include <cstdio>

#include "platform/base/calendar.hpp"

namespace qv {

namespace {

std::atomic<LogSink> sink{nullptr};

}  // namespace

std::string logPrefix(std::time_t when) {
  std::tm local = localTime(when);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, n);
}

void logLine(std::string_view message) {
  std::string line = logPrefix(std::time(nullptr));
  line.append(message);
  line.push_back('\n');
  // One call: the stream's lock keeps lines from concurrent threads whole.
  // Standard error is unbuffered on POSIX; the Windows runtime may hold a
  // line written to a file or a pipe, so it is flushed.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (LogSink to = sink.load(std::memory_order_acquire)) to(line);
}

void setLogSink(LogSink to) { sink.store(to, std::memory_order_release); }

}  // namespace qv
