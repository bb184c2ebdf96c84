// Running a program on Windows: PATH x PATHEXT lookup, CreateProcessW with only
// the pipe handles inherited, pipes read to their end, the exit code taken.
// The shared header first: it brings in Winsock, which must precede windows.h.
#include "platform/base/environment.hpp"
#include "platform/base/wide_text.hpp"
#include "platform/process/program.hpp"
#include "platform/process/program_lookup.hpp"
#include "platform/process/windows_command_line.hpp"

#include <windows.h>

#include <cstdlib>
#include <thread>

namespace qv {

namespace {

// The system's text for an error code: US English first, else the default
// language, else the bare number.
std::string systemMessage(DWORD code) {
  wchar_t buffer[512];
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, 512, nullptr);
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, buffer, 512, nullptr);
  if (n == 0) return "winapi error #" + std::to_string(code);
  while (n > 0 && (buffer[n - 1] == L'\n' || buffer[n - 1] == L'\r')) --n;
  return narrowText(std::wstring_view(buffer, n));
}

bool isFile(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widenText(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool sameFile(const std::string& a, const std::string& b) {
  auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE h = CreateFileW(widenText(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  if (!identity(a, x) || !identity(b, y)) return false;
  return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

void readAll(HANDLE pipe, std::string* out) {
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0)
    if (out) out->append(buf, n);
}

}  // namespace

ProgramOutcome runProgramBlocking(const std::string& name, const std::vector<std::string>& args,
                                  ErrorStream errors) {
  bool skipCurrent = environmentHas("NoDefaultCurrentDirectoryInExePath");
  std::string pathVariable = environmentText("PATH");
  std::string pathext = environmentText("PATHEXT");
  auto found = lookupWindows({name, pathVariable, pathext, skipCurrent}, isFile, sameFile);
  if (!found) return {{}, found.error()};
  const std::string& path = *found;

  bool hasNul = name.find('\0') != std::string::npos;
  for (auto& a : args) hasNul = hasNul || a.find('\0') != std::string::npos;
  if (hasNul) return {{}, "fork/exec " + path + ": invalid argument"};

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle outRead, outWrite, errRead, errWrite, nul;
  if (!CreatePipe(&outRead.h, &outWrite.h, &inherit, 0))
    return {{}, "fork/exec " + path + ": " + systemMessage(GetLastError())};
  SetHandleInformation(outRead.h, HANDLE_FLAG_INHERIT, 0);
  if (errors == ErrorStream::drop) {
    if (!CreatePipe(&errRead.h, &errWrite.h, &inherit, 0))
      return {{}, "fork/exec " + path + ": " + systemMessage(GetLastError())};
    SetHandleInformation(errRead.h, HANDLE_FLAG_INHERIT, 0);
  }
  nul.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE errTarget = errors == ErrorStream::merge ? outWrite.h : errWrite.h;

  // Only these handles reach the child, however many the agent holds.
  HANDLE inherited[3] = {nul.h, outWrite.h, errTarget};
  DWORD inheritedCount = errors == ErrorStream::merge ? 2 : 3;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributeStorage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return {{}, "fork/exec " + path + ": " + systemMessage(GetLastError())};
  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                            inheritedCount * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul.h;
  startup.StartupInfo.hStdOutput = outWrite.h;
  startup.StartupInfo.hStdError = errTarget;
  startup.lpAttributeList = attributes;

  // Started directly, never through a command interpreter.
  std::wstring commandLine = widenText(windowsCommandLine(name, args));
  std::wstring application = widenText(path);
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                &startup.StartupInfo, &process);
  DWORD startError = started ? 0 : GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) return {{}, "fork/exec " + path + ": " + systemMessage(startError)};
  CloseHandle(process.hThread);
  Handle child;
  child.h = process.hProcess;

  // The child holds the write ends now; the reads end when it closes them.
  outWrite.reset();
  errWrite.reset();
  nul.reset();
  ProgramOutcome outcome;
  std::thread dropper;
  if (errRead.h) dropper = std::thread(readAll, errRead.h, nullptr);
  readAll(outRead.h, &outcome.output);
  if (dropper.joinable()) dropper.join();

  WaitForSingleObject(child.h, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(child.h, &code)) {
    outcome.error = "wait: " + systemMessage(GetLastError());
  } else if (code != 0) {
    outcome.error = exitStatusText(code);
  }
  return outcome;
}

}  // namespace qv
