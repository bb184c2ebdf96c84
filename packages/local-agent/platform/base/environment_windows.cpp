// The process environment on Windows: UTF-16 values, handed on as UTF-8.
#include <windows.h>

#include "platform/base/environment.hpp"
#include "platform/base/wide_text.hpp"

namespace qv {

std::string environmentText(const char* name) {
  std::wstring wideName = widenText(name);
  DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  value.resize(size);
  return narrowText(value);
}

bool environmentHas(const char* name) {
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(widenText(name).c_str(), nullptr, 0);
  return size > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace qv
