// Dated log lines on standard error, and on one more place when one is set.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace qv {

// "2026/12/15 21:53:33 " for the given moment, in local time.
std::string logPrefix(std::time_t when);

// Writes the prefix, the message and a line feed in one write; failures are ignored.
void logLine(std::string_view message);

// Where every line also goes, whole (prefix and line feed included), after
// standard error: a log file, for a build that runs without a console. Called
// from any thread, one line at a time per caller; it must not throw, and must
// not log itself. Set once at start (nullptr: none).
using LogSink = void (*)(std::string_view line);
void setLogSink(LogSink sink);

}  // namespace qv
