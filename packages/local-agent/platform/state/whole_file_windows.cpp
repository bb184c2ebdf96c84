// Replacing a state file whole on Windows: a temporary file, flushed, then
// moved over the old one.
#include <windows.h>

#include "platform/base/wide_text.hpp"
#include "platform/state/state_folder.hpp"
#include "platform/state/whole_file.hpp"

namespace qv {

namespace {

std::string systemText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = n ? std::wstring(text, n) : L"error " + std::to_wstring(code);
  if (text) LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.')) wide.pop_back();
  return narrowText(wide);
}

Failure failed(const char* what, const std::filesystem::path& path, DWORD code) {
  std::string text = what;
  text += ' ';
  text += pathText(path);
  text += ": ";
  text += systemText(code);
  return Failure{std::move(text)};
}

// Another program (a virus scanner, a backup) may hold the file for a moment;
// a few short retries ride that out.
bool moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to, DWORD& code) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    code = GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return false;
    Sleep(20);
  }
  return false;
}

}  // namespace

Result<void> replaceFileWhole(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path temporary = path;
  temporary += L".tmp";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed("cannot write", temporary, GetLastError());
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
    DWORD wrote = 0;
    if (!WriteFile(file, text.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
      DWORD code = GetLastError();
      CloseHandle(file);
      DeleteFileW(temporary.c_str());
      return failed("cannot write", temporary, code);
    }
    done += wrote;
  }
  // On the disk before the move, so a crash leaves the old file or the new.
  if (!FlushFileBuffers(file)) {
    DWORD code = GetLastError();
    CloseHandle(file);
    DeleteFileW(temporary.c_str());
    return failed("cannot flush", temporary, code);
  }
  CloseHandle(file);
  DWORD code = 0;
  if (!moveReplacing(temporary, path, code)) {
    DeleteFileW(temporary.c_str());
    return failed("cannot replace", path, code);
  }
  return {};
}

Result<void> renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // No replacing: it is refused for a folder, which may stand where the file should.
  if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return failed("cannot rename", from, GetLastError());
  return {};
}

}  // namespace qv
