// Running a program on Windows, on the launcher: PATH x PATHEXT lookup,
// CreateProcessW with only the pipe handles inherited, then the pipes read
// through the completion port and the end awaited on the process handle, so
// that no child has a thread of its own.
// The shared header first: it brings in Winsock, which must precede windows.h.
#include "platform/base/environment.hpp"
#include "platform/base/random.hpp"
#include "platform/base/result.hpp"
#include "platform/base/text_quote.hpp"
#include "platform/base/wide_text.hpp"
#include "platform/process/launcher.hpp"
#include "platform/process/pipe_reading.hpp"
#include "platform/process/program.hpp"
#include "platform/process/program_lookup.hpp"
#include "platform/process/windows_command_line.hpp"

#include <windows.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>

namespace qv {

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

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
  Handle() = default;
  Handle(Handle&& other) noexcept : h(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    reset();
    h = other.release();
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

// A name no other pipe has: the agent's pid, a count, and random bytes so
// that no other program can guess it and take the pipe first.
std::wstring freshPipeName() {
  static std::atomic<unsigned long> count{0};
  std::array<unsigned char, 8> noise{};
  fillRandom(noise);
  std::string name = "\\\\.\\pipe\\quorvik-agent-" + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(count.fetch_add(1)) + "-";
  for (unsigned char b : noise) {
    name.push_back("0123456789abcdef"[b >> 4]);
    name.push_back("0123456789abcdef"[b & 15]);
  }
  return widenText(name);
}

// A pipe's two ends.
struct Pipe {
  Handle readEnd, writeEnd;
};

// A pipe whose read end the agent reads overlapped, through the completion
// port (an anonymous pipe cannot be), and whose write end the child inherits
// as an ordinary blocking handle; or the system's reason there is none.
Result<Pipe> makePipe() {
  std::wstring name = freshPipeName();
  Pipe pipe;
  // One instance, taken by the agent's own write end at once: no other
  // program can connect to it, nor create it first.
  HANDLE readEnd =
      CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
                       nullptr);
  if (readEnd == INVALID_HANDLE_VALUE) return Failure{systemMessage(GetLastError())};
  pipe.readEnd.h = readEnd;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE writeEnd =
      CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inherit, OPEN_EXISTING, 0, nullptr);
  if (writeEnd == INVALID_HANDLE_VALUE) return Failure{systemMessage(GetLastError())};
  pipe.writeEnd.h = writeEnd;
  // Connected already by the open above; this only moves the agent's end
  // into that state, and answers at once.
  OVERLAPPED connecting{};
  connecting.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!connecting.hEvent) return Failure{systemMessage(GetLastError())};
  BOOL connected = ConnectNamedPipe(readEnd, &connecting);
  DWORD error = connected ? ERROR_SUCCESS : GetLastError();
  if (error == ERROR_IO_PENDING) {
    DWORD ignored = 0;
    error = GetOverlappedResult(readEnd, &connecting, &ignored, TRUE) ? ERROR_SUCCESS : GetLastError();
  }
  CloseHandle(connecting.hEvent);
  if (error != ERROR_SUCCESS && error != ERROR_PIPE_CONNECTED) return Failure{systemMessage(error)};
  return pipe;
}

// A started child: its process handle and the read ends of its pipes (the
// second one only when standard error is dropped).
struct Child {
  Handle process, out, err;
};

// Looks the program up and starts it, blocking the launcher thread a moment.
Result<Child> startChild(const std::string& name, const std::vector<std::string>& args, ErrorStream errors) {
  try {
    bool skipCurrent = environmentHas("NoDefaultCurrentDirectoryInExePath");
    std::string pathVariable = environmentText("PATH");
    std::string pathext = environmentText("PATHEXT");
    auto found = lookupWindows({name, pathVariable, pathext, skipCurrent}, isFile, sameFile);
    if (!found) return Failure{found.error()};
    const std::string& path = *found;

    // cmd.exe runs a batch file and reads its command line by rules of its
    // own, which no quoting tames: an argument that it reads as more than
    // text is refused, and nothing runs.
    if (isBatchFile(path))
      if (auto checked = checkBatchArguments(args); !checked) return Failure{path + ": " + checked.error()};

    bool hasNul = name.find('\0') != std::string::npos;
    for (auto& a : args) hasNul = hasNul || a.find('\0') != std::string::npos;
    if (hasNul) return Failure{"fork/exec " + path + ": invalid argument"};

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto out = makePipe();
    if (!out) return Failure{"fork/exec " + path + ": " + out.error()};
    Pipe err;  // neither end open when standard error goes with the output
    if (errors == ErrorStream::drop) {
      auto made = makePipe();
      if (!made) return Failure{"fork/exec " + path + ": " + made.error()};
      err = std::move(*made);
    }
    const Handle& outWrite = out->writeEnd;
    const Handle& errWrite = err.writeEnd;
    Handle nul;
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
      return Failure{"fork/exec " + path + ": " + systemMessage(GetLastError())};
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
    if (!started) return Failure{"fork/exec " + path + ": " + systemMessage(startError)};
    CloseHandle(process.hThread);
    Child child;
    child.process.h = process.hProcess;
    child.out = std::move(out->readEnd);
    child.err = std::move(err.readEnd);
    // The child holds the write ends now (they close with this scope), so
    // the reads end when it closes them.
    return child;
  } catch (const std::exception& e) {
    // Only an allocation can fail here, and then before the start.
    return Failure{"exec: " + quoteText(name) + ": " + e.what()};
  }
}

// The pipe handed to the completion port, or nothing when there is none; or
// the port's refusal, when it is closed at once (the child's writes fail
// rather than wait for a reader).
Result<std::optional<asio::windows::stream_handle>> onPort(const asio::any_io_executor& executor, Handle& pipe) {
  if (!pipe.h) return std::optional<asio::windows::stream_handle>();
  std::optional<asio::windows::stream_handle> watched(std::in_place, executor);
  error_code ec;
  watched->assign(pipe.h, ec);
  if (ec) {
    pipe.reset();
    return Failure{systemErrorText(ec)};
  }
  pipe.release();
  return watched;
}

// What the port took; nothing of a refused pipe.
std::optional<asio::windows::stream_handle> taken(Result<std::optional<asio::windows::stream_handle>>& watched) {
  return watched ? std::move(*watched) : std::nullopt;
}

}  // namespace

asio::awaitable<ProgramOutcome> runChild(std::string name, std::vector<std::string> args, ErrorStream errors) {
  auto started = startChild(name, args, errors);
  if (!started) co_return ProgramOutcome{{}, started.error()};
  Child& child = *started;

  auto executor = co_await asio::this_coro::executor;
  // The wait for the handle is one of the system thread pool's shared waits,
  // not a thread of this child's own.
  asio::windows::object_handle ended(executor, child.process.release());
  auto outWatch = onPort(executor, child.out);
  auto errWatch = onPort(executor, child.err);
  auto out = taken(outWatch);
  auto err = taken(errWatch);
  ProgramOutcome outcome;
  co_await readOutputs(out, err, outcome.output);

  auto [waitError] = co_await ended.async_wait(tuple);
  DWORD code = 0;
  if (waitError) {
    outcome.error = "wait: " + systemErrorText(waitError);
  } else if (!GetExitCodeProcess(ended.native_handle(), &code)) {
    outcome.error = "wait: " + systemMessage(GetLastError());
  } else if (!outWatch || !errWatch) {
    outcome.error = "read: " + (!outWatch ? outWatch : errWatch).error();
  } else if (code != 0) {
    outcome.error = exitStatusText(code);
  }
  co_return outcome;
}

}  // namespace qv
