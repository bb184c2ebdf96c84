// The log file's few system calls, which differ by platform.
#pragma once

#include <filesystem>
#include <string_view>

namespace qv {

// Appends the text at the file's end, making the file (for the user alone)
// when missing; false when it could not.
bool appendToFile(const std::filesystem::path& file, std::string_view text);

// Renames the file over `to`, replacing it; false when it could not.
bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qv
