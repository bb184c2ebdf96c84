// The state folder on Windows, under the user's local application data.
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/base/wide_text.hpp"
#include "platform/state/state_folder.hpp"

namespace qv {

Result<std::filesystem::path> agentStateFolder() {
  DWORD size = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (size == 0) return Failure{"LOCALAPPDATA is not set"};
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), size);
  value.resize(size);
  std::filesystem::path base(value);
  if (!base.is_absolute()) return Failure{"LOCALAPPDATA is not an absolute folder"};
  return base / L"Quorvik Agent";
}

Result<void> makePrivateFolder(const std::filesystem::path& folder) {
  // The folder inherits the profile's permissions, which already keep other
  // users out.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Failure{"cannot make " + pathText(folder) + ": " + ec.message()};
  return {};
}

std::string pathText(const std::filesystem::path& path) { return narrowText(path.native()); }

}  // namespace qv
