// A state file read and replaced whole, so that no reader, crash or full disk
// ever meets half of one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace qv {

// The file's bytes; nothing when it does not exist.
Result<std::optional<std::string>> readWholeFile(const std::filesystem::path& path);

// Writes the text to a temporary file beside the path, flushes it to the
// disk and renames it over the path. The file is for the user alone (0600 on
// POSIX). On failure the old file stays as it was.
Result<void> replaceFileWhole(const std::filesystem::path& path, std::string_view text);

// Renames a file (or a folder in its place) to a name that is free.
Result<void> renameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Changes whenever the file is replaced: its modification time and size;
// nothing when it does not exist.
struct FileStamp {
  std::filesystem::file_time_type modified;
  std::uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> fileStamp(const std::filesystem::path& path);

}  // namespace qv
