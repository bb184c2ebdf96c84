// Where a program named without a directory is found, by the rules of each
// platform.
#include "platform/process/program_lookup.hpp"

#include <vector>

#include "platform/base/ascii.hpp"
#include "platform/base/text_quote.hpp"

namespace qv {

namespace {

// A backslash separates only under Windows rules; on POSIX it is an ordinary character in a file
// name.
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

// The parts are views into the list, so its text must outlive them. Empty entries are kept for the
// caller to judge: "a::b" gives "a", "" and "b", while an empty list gives no parts at all.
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

// "C:\x" and "\\host\x" pass. "C:x" and "\x" do not, because they still depend on the current
// directory or drive.
bool isAbsoluteWindows(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return true;
  return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

}  // namespace

Result<std::string> lookupPosix(std::string_view name, std::string_view pathVariable,
                                const std::function<bool(const std::string&)>& isExecutable) {
  for (std::string_view dir : splitList(pathVariable, ':')) {
    // An empty PATH entry means the current directory on POSIX, so it becomes "./name" and meets
    // the refusal below.
    std::string path = joinPath(dir.empty() ? std::string_view(".") : dir, name, false);
    if (!isExecutable(path)) continue;
    // The first match decides: a relative one ends the search, even if a later absolute entry
    // holds the program too.
    if (path[0] != '/')
      return Failure{"exec: " + quoteText(name) + ": cannot run executable found relative to current directory"};
    return path;
  }
  return Failure{"exec: " + quoteText(name) + ": executable file not found in $PATH"};
}

Result<std::string> lookupWindows(const WindowsLookupInput& input,
                                  const std::function<bool(const std::string&)>& isFile,
                                  const std::function<bool(const std::string&, const std::string&)>& sameFile) {
  std::vector<std::string> extensions;
  if (input.pathextVariable.empty()) {
    extensions = {".com", ".exe", ".bat", ".cmd"};
  } else {
    // ".EXE;;BAT" becomes ".exe" and ".bat": lowered, blanks skipped, missing dots added.
    std::string lowered = lowerAscii(input.pathextVariable);
    for (std::string_view e : splitList(lowered, ';')) {
      if (e.empty()) continue;
      std::string extension = e[0] == '.' ? "" : ".";
      extension.append(e);
      extensions.push_back(std::move(extension));
    }
  }
  // Extensions are tried in list order, so the earlier one wins within a directory; an empty
  // result means no match.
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
    // Running the PATH match silently would hide that the current directory holds a different
    // program of that name.
    if (!dotMatch.empty() && !sameFile(found, dotMatch)) return Failure{refusal};
    if (!isAbsoluteWindows(found)) {
      // A relative match is only remembered. With "bin;C:\tools", a hit in bin runs only if
      // C:\tools leads to the same file.
      if (dotMatch.empty()) dotMatch = found;
      continue;
    }
    return found;
  }
  // Matches existed, but no absolute entry confirmed them, so the error differs from not found.
  if (!dotMatch.empty()) return Failure{refusal};
  return Failure{"exec: " + quoteText(input.name) + ": executable file not found in %PATH%"};
}

}  // namespace qv
