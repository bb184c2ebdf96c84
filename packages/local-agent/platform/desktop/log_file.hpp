// The log file of a build that runs without a console: every dated log line
// also goes to a file of bounded size, the one before kept once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::uintmax_t kLogFileTurnOver = std::uintmax_t{1} << 20;

// One log file. Before a line would take the file past `turnOverAt`, the
// file becomes `<file>.1` (replacing the one before) and a new one begins.
// Each line is appended with the file opened for it alone, so that two
// agents of the same user, a reader holding the file, or its removal by
// hand, never stop the logging. A line that cannot be written is lost; the
// agent goes on.
class LogFile {
 public:
  LogFile(std::filesystem::path file, std::uintmax_t turnOverAt);

  // A text that never reaches the file: each occurrence in a line (a run of
  // them, or of several such texts, as one) is written as "[hidden]". Empty
  // texts are not taken.
  void hide(std::string secret);

  // Appends the line (line feed included); never throws.
  void write(std::string_view line) noexcept;

  const std::filesystem::path& file() const { return file_; }
  std::filesystem::path previousFile() const;

 private:
  std::string shown(std::string_view line) const;
  void turnOverBefore(std::size_t adding);

  const std::filesystem::path file_;
  const std::uintmax_t turnOverAt_;
  std::mutex mutex_;
  std::vector<std::string> hidden_;
};

// From now on every log line (platform/base/log.hpp) also goes to this file;
// its folder is made, for the user alone, when missing. Once, at start.
void logToFile(const std::filesystem::path& file, std::uintmax_t turnOverAt = kLogFileTurnOver);

// The text never reaches the file that logToFile set (nothing before that).
void hideFromLogFile(std::string secret);

}  // namespace qv
