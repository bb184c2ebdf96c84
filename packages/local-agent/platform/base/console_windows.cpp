// The console on Windows: the words come as UTF-16 and leave as UTF-8; the
// console is told that the banner is UTF-8 while the agent runs.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "platform/base/console.hpp"
#include "platform/base/wide_text.hpp"

namespace qv {

namespace {

// The console's output code page before the agent's, put back at the end:
// the console is the user's (cmd.exe's, say) and outlives the agent.
UINT outputCodePageBefore = 0;

void restoreOutputCodePage() { SetConsoleOutputCP(outputCodePageBefore); }

BOOL WINAPI onConsoleEvent(DWORD) {
  restoreOutputCodePage();
  return FALSE;  // the default handling next, which ends the process
}

}  // namespace

void prepareConsole() {
  // The banner's symbols are UTF-8; a console left on its OEM code page
  // would show them as mojibake. (No console: nothing to switch.)
  outputCodePageBefore = GetConsoleOutputCP();
  if (outputCodePageBefore != 0 && outputCodePageBefore != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    // Ctrl+C, Ctrl+Break, a closed window, sign-out, shutdown; and a
    // normal exit.
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    std::atexit(restoreOutputCodePage);
  }
  // Lines end in a line feed alone, as on the other systems; text mode would
  // add a carriage return to each.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

CommandLine commandLine(int argc, char** argv) {
  CommandLine line;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) {
    // Without the wide words, the narrow ones are the best there is.
    line.program = argc > 0 ? argv[0] : "quorvik-agent";
    if (argc > 1) line.words.assign(argv + 1, argv + argc);
    return line;
  }
  line.program = count > 0 ? narrowText(wide[0]) : "quorvik-agent";
  for (int i = 1; i < count; ++i) line.words.push_back(narrowText(wide[i]));
  LocalFree(wide);
  return line;
}

}  // namespace qv
