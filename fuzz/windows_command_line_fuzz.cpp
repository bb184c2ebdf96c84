// The Windows command line: the program name and arguments (the input's
// NUL-separated texts), quoted into one line, split back by the rules a
// Windows program's start-up code uses (CommandLineToArgvW's, written out
// below), give the name and every argument as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/windows_command_line.hpp"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The first word, the program name, knows no escapes: when it starts with a
// quote it ends at the next quote, else at the first blank.
// Every word after it: 2n backslashes and a quote give n backslashes and start
// or end a quoted part; 2n+1 backslashes and a quote give n backslashes and a
// quote; other backslashes are themselves; inside a quoted part, a quote right
// after the closing one is a literal quote (and the part stays closed); blanks
// outside quoted parts separate words.
std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  std::string name;
  if (!line.empty() && line[0] == '"') {
    std::size_t close = line.find('"', 1);
    name = line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !blank(line[i])) name.push_back(line[i++]);
  }
  bool quoted = false;
  words.push_back(name);
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) break;
    std::string word;
    quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t run = 0;
        while (i < line.size() && line[i] == '\\') ++run, ++i;
        if (i < line.size() && line[i] == '"') {
          word.append(run / 2, '\\');
          if (run % 2 == 1) {
            word.push_back('"');
            ++i;
          }
        } else {
          word.append(run, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        ++i;
        if (quoted && i < line.size() && line[i] == '"') {
          word.push_back('"');
          ++i;
          quoted = false;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      word.push_back(line[i++]);
    }
    words.push_back(word);
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  for (std::size_t start = 0;;) {
    std::size_t nul = input.find('\0', start);
    texts.emplace_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  std::string name = texts.front();
  std::vector<std::string> args(texts.begin() + 1, texts.end());

  std::vector<std::string> quotedOne = splitCommandLine(qv::windowsCommandLine("p", {texts.front()}));
  if (quotedOne.size() != 2 || quotedOne[1] != texts.front()) std::abort();

  // A program's path holds no quote, and a file's path does not end in a
  // backslash; any other is given back.
  if (name.find('"') != std::string::npos || name.ends_with('\\')) name = "prog";
  std::vector<std::string> want{name};
  want.insert(want.end(), args.begin(), args.end());
  if (splitCommandLine(qv::windowsCommandLine(name, args)) != want) std::abort();
  return 0;
}
