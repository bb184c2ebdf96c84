// Dated log lines on standard error.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace qv {

// "2026/12/15 21:53:33 " for the given moment, in local time.
std::string logPrefix(std::time_t when);

// Writes the prefix, the message and a line feed in one write; failures are ignored.
void logLine(std::string_view message);

}  // namespace qv
