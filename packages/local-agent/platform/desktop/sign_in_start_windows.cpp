// The Run entry in the user's own hive: no administrator needed.
#include <windows.h>

#include <cwctype>
#include <string>

#include "platform/desktop/sign_in_start.hpp"
#include "platform/base/wide_text.hpp"

namespace qv {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"Quorvik Agent";

// Quoted, so that a path with spaces is one word to the shell that runs it.
std::wstring commandOf(const std::filesystem::path& program) { return L"\"" + program.native() + L"\""; }

bool sameText(const std::wstring& a, const std::wstring& b) {
  // Paths on Windows are compared without case.
  return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

std::string errorText(LSTATUS status) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, DWORD(status), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = n ? std::wstring(text, n) : L"error " + std::to_wstring(status);
  if (text) LocalFree(text);
  while (!wide.empty() && std::iswspace(wide.back())) wide.pop_back();
  return narrowText(wide);
}

}  // namespace

bool startsAtSignIn(const std::filesystem::path& program) {
  wchar_t value[2048];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return false;
  return sameText(value, commandOf(program));
}

Result<void> setStartAtSignIn(const std::filesystem::path& program, bool on) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return Failure{"cannot open the Run key: " + errorText(status)};
  if (on) {
    std::wstring command = commandOf(program);
    status = RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                            DWORD((command.size() + 1) * sizeof(wchar_t)));
  } else {
    status = RegDeleteValueW(key, kValueName);
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return Failure{"cannot change the Run entry: " + errorText(status)};
  return {};
}

}  // namespace qv
