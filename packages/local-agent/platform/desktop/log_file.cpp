// The log file: the turning over, the hidden texts, and the sink that takes
// every log line to it.
#include "platform/desktop/log_file.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "platform/base/log.hpp"
#include "platform/desktop/log_file_io.hpp"
#include "platform/state/state_folder.hpp"

namespace qv {

LogFile::LogFile(std::filesystem::path file, std::uintmax_t turnOverAt)
    : file_(std::move(file)), turnOverAt_(turnOverAt) {}

std::filesystem::path LogFile::previousFile() const {
  std::filesystem::path previous = file_;
  previous += ".1";
  return previous;
}

void LogFile::hide(std::string secret) {
  if (secret.empty()) return;
  std::lock_guard lock(mutex_);
  hidden_.push_back(std::move(secret));
}

std::string LogFile::shown(std::string_view line) const {
  if (hidden_.empty()) return std::string(line);
  // Every byte of every occurrence is marked in the line as given, so that
  // no text is found in what another one's mark left; a run of marked bytes
  // is written as one mark.
  std::vector<bool> marked(line.size(), false);
  for (const auto& secret : hidden_)
    for (std::size_t at = line.find(secret); at != std::string_view::npos; at = line.find(secret, at + 1))
      std::fill_n(marked.begin() + static_cast<std::ptrdiff_t>(at), secret.size(), true);
  std::string text;
  text.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!marked[i]) text.push_back(line[i]);
    else if (i == 0 || !marked[i - 1]) text += "[hidden]";
  }
  return text;
}

void LogFile::turnOverBefore(std::size_t adding) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(file_, ec);
  if (ec || size == 0 || size + adding <= turnOverAt_) return;
  if (renameReplacing(file_, previousFile())) return;
  // Kept from turning over (a reader holding it on Windows): emptied, so
  // that the file stays bounded all the same.
  std::filesystem::resize_file(file_, 0, ec);
}

void LogFile::write(std::string_view line) noexcept {
  try {
    std::lock_guard lock(mutex_);
    std::string text = shown(line);
    turnOverBefore(text.size());
    appendToFile(file_, text);
  } catch (...) {
    // Out of memory for a line: the line is lost, nothing else.
  }
}

namespace {

std::atomic<LogFile*> current{nullptr};

void toCurrentFile(std::string_view line) {
  if (LogFile* file = current.load(std::memory_order_acquire)) file->write(line);
}

}  // namespace

void logToFile(const std::filesystem::path& file, std::uintmax_t turnOverAt) {
  if (auto made = makePrivateFolder(file.parent_path()); !made)
    logLine("The log file " + pathText(file) + " cannot be written: " + made.error());
  // Never freed: a thread may log while the process ends.
  current.store(new LogFile(file, turnOverAt), std::memory_order_release);
  setLogSink(toCurrentFile);
}

void hideFromLogFile(std::string secret) {
  if (LogFile* file = current.load(std::memory_order_acquire)) file->hide(std::move(secret));
}

}  // namespace qv
