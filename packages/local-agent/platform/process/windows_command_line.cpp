// The Windows command line: arguments quoted so that the standard rules for
// splitting a command line give each back as it was.
#include "platform/process/windows_command_line.hpp"

namespace qv {

std::string quoteWindowsArgument(std::string_view s) {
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

bool isBatchFile(std::string_view path) {
  if (path.size() < 4) return false;
  std::string ext(path.substr(path.size() - 4));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == ".bat" || ext == ".cmd";
}

Result<void> checkBatchArguments(const std::vector<std::string>& args) {
  static constexpr std::string_view kRead = "&|<>^%!\"\r\n";
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i].find_first_of(kRead) != std::string::npos)
      return Failure{"argument " + std::to_string(i + 1) +
                     " holds a character that cmd.exe reads as more than text (& | < > ^ % ! \" or a line break), and "
                     "the program is a batch file: it was not run"};
  return {};
}

}  // namespace qv
