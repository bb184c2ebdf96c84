// Reading a state file whole, and its stamp.
#include "platform/state/whole_file.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/state/state_folder.hpp"

namespace qv {

Result<std::optional<std::string>> readWholeFile(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // Tested ahead of ec, which may be set for a missing file as well. Absence is a normal answer
  // here, not a failure.
  if (status.type() == std::filesystem::file_type::not_found) return std::optional<std::string>{};
  if (ec) return Failure{"cannot read " + pathText(path) + ": " + ec.message()};
  // The status follows symbolic links, so a link to a regular file passes, while a folder is
  // refused.
  if (!std::filesystem::is_regular_file(status)) return Failure{"cannot read " + pathText(path) + ": not a file"};
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failure{"cannot open " + pathText(path)};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Failure{"cannot read " + pathText(path)};
  return std::optional<std::string>(std::move(text));
}

// Any failure gives nothing, not just a missing file. Time and size come from two separate calls,
// so a file that vanishes in between also ends up without a stamp.
std::optional<FileStamp> fileStamp(const std::filesystem::path& path) {
  std::error_code ec;
  FileStamp stamp;
  stamp.modified = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  stamp.size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return stamp;
}

}  // namespace qv
