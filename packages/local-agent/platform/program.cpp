// The portable part of running a program: the launcher thread, the lookup
// rules of both platforms and the Windows command line.
#include "platform/program.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "platform/ascii_text.hpp"
#include "platform/hand_back.hpp"
#include "platform/text_quote.hpp"

namespace qv {

namespace {

// Ties the blocking run to any completion token: async_initiate makes the handler, a detached
// thread runs the child, and the outcome goes back through done. The strings are passed as
// initiation arguments, so they are owned and outlive the caller's frame when the start is put
// off.
template <class Token>
auto asyncRun(std::string name, std::vector<std::string> args, ErrorStream errors, Token&& token) {
  return asio::async_initiate<Token, void(ProgramOutcome)>(
      [](auto handler, std::string name, std::vector<std::string> args, ErrorStream errors) {
        // Copied into the thread rather than moved, so that the catch below still has it to report
        // with.
        auto done = handBackTo<ProgramOutcome>(std::move(handler));
        try {
          // A thread of its own for each child: the wait may take as long as
          // the program runs, and any number may be in flight.
          std::thread([name, args = std::move(args), errors, done]() mutable {
            done(runProgramBlocking(name, args, errors));
          }).detach();
        } catch (const std::system_error& e) {
          done(ProgramOutcome{{}, "exec: " + quoteText(name) + ": " + e.code().message()});
        }
      },
      token, std::move(name), std::move(args), errors);
}

// A backslash counts on Windows only, since on POSIX it is a plain character of a file name.
bool endsWithSeparator(std::string_view dir, bool windows) {
  if (dir.empty()) return false;
  char last = dir.back();
  return last == '/' || (windows && last == '\\');
}

std::string joinPath(std::string_view dir, std::string_view name, bool windows) {
  std::string path(dir);
  if (!endsWithSeparator(dir, windows)) path.push_back(windows ? '\\' : '/');
  path.append(name);
  return path;
}

// Keeps empty entries, as lookupPosix gives them a meaning: "/bin::/opt" yields "/bin", "" and
// "/opt". An empty list yields no entry at all. The parts are views, so the list must outlive
// them.
std::vector<std::string_view> splitList(std::string_view list, char separator) {
  std::vector<std::string_view> parts;
  if (list.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = list.find(separator, start);
    parts.push_back(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// True for a drive with a separator ("C:\x") and for two leading separators ("\\host\x"). "C:x"
// and "\x" still depend on the current drive or folder, so they count as relative.
bool isAbsoluteWindows(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return true;
  return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

}  // namespace

asio::awaitable<ProgramOutcome> runProgram(std::string name, std::vector<std::string> args, ErrorStream errors) {
  co_return co_await asyncRun(std::move(name), std::move(args), errors, asio::use_awaitable);
}

LookupResult lookupPosix(std::string_view name, std::string_view pathVariable,
                         const std::function<bool(const std::string&)>& isExecutable) {
  // The first executable match settles the lookup. An empty entry becomes "./name", whose first
  // character is not a slash, so it is refused even when a later absolute entry would match too.
  for (std::string_view dir : splitList(pathVariable, ':')) {
    std::string path = joinPath(dir.empty() ? std::string_view(".") : dir, name, false);
    if (!isExecutable(path)) continue;
    if (path[0] != '/')
      return {{}, "exec: " + quoteText(name) + ": cannot run executable found relative to current directory"};
    return {path, {}};
  }
  return {{}, "exec: " + quoteText(name) + ": executable file not found in $PATH"};
}

// Holds back any match that depends on the current directory and goes on through PATH. An absolute
// match is returned only if nothing was held back or both are the same file.
LookupResult lookupWindows(const WindowsLookupInput& input, const std::function<bool(const std::string&)>& isFile,
                           const std::function<bool(const std::string&, const std::string&)>& sameFile) {
  std::vector<std::string> extensions;
  if (input.pathextVariable.empty()) {
    extensions = {".com", ".exe", ".bat", ".cmd"};
  } else {
    // Named so that it lives through the loop, as splitList returns views into it. "EXE;.Bat" ends
    // up as ".exe" and ".bat", each owned by the vector.
    std::string lowered = lowerAscii(input.pathextVariable);
    for (std::string_view e : splitList(lowered, ';')) {
      if (e.empty()) continue;
      std::string extension = e[0] == '.' ? "" : ".";
      extension.append(e);
      extensions.push_back(std::move(extension));
    }
  }
  // The order of the extensions decides between files of the same base name: with the defaults,
  // tool.exe wins over tool.bat.
  auto findWithExtension = [&](const std::string& base) -> std::string {
    for (auto& e : extensions)
      if (isFile(base + e)) return base + e;
    return {};
  };
  const std::string refusal =
      "exec: " + quoteText(input.name) + ": cannot run executable found relative to current directory";

  std::string dotMatch;  // a match that may only run if PATH names the same file
  if (!input.skipCurrentDirectory) dotMatch = findWithExtension(joinPath(".", input.name, true));
  for (std::string_view dir : splitList(input.pathVariable, ';')) {
    if (dir.empty()) continue;
    std::string found = findWithExtension(joinPath(dir, input.name, true));
    if (found.empty()) continue;
    // Comes before the test for an absolute path, so a relative match is also compared with the
    // one held back.
    if (!dotMatch.empty() && !sameFile(found, dotMatch)) return {{}, refusal};
    if (!isAbsoluteWindows(found)) {
      if (dotMatch.empty()) dotMatch = found;
      continue;
    }
    return {found, {}};
  }
  // Something was held back but no absolute entry confirmed it, which is told apart from finding
  // nothing.
  if (!dotMatch.empty()) return {{}, refusal};
  return {{}, "exec: " + quoteText(input.name) + ": executable file not found in %PATH%"};
}

std::string quoteWindowsArgument(std::string_view s) {
  // Without the pair of quotes an empty argument would vanish and the later ones would move up a
  // place.
  if (s.empty()) return "\"\"";
  bool needsBackslash = false, hasSpace = false;
  for (char c : s) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) return std::string(s);
  std::string out;
  if (hasSpace) out.push_back('"');
  if (!needsBackslash) {
    out.append(s);
    out.push_back('"');
    return out;
  }
  // Counts the run of backslashes just before the current character. They are special only ahead
  // of a quote, so a\b stays as it is, while a\"b becomes a\\\"b.
  std::size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The backslashes before a quote are doubled, and the quote escaped.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  if (hasSpace) {
    out.append(slashes, '\\');  // so that the closing quote stays a quote
    out.push_back('"');
  }
  return out;
}

std::string windowsCommandLine(std::string_view name, const std::vector<std::string>& args) {
  std::string line = quoteWindowsArgument(name);
  for (auto& a : args) {
    line.push_back(' ');
    line += quoteWindowsArgument(a);
  }
  return line;
}

// Small codes read best in decimal, and large ones such as 3221225477 are better known in
// hexadecimal: 0xc0000005. The loop needs a value above zero to give digits, which the first test
// ensures.
std::string exitStatusText(unsigned long code) {
  if (code < 65536) return "exit status " + std::to_string(code);
  static const char hex[] = "0123456789abcdef";
  std::string digits;
  for (unsigned long v = code; v > 0; v >>= 4) digits.insert(digits.begin(), hex[v & 0xF]);
  return "exit status 0x" + digits;
}

}  // namespace qv
