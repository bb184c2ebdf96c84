// The console on POSIX systems: bytes pass as they are.
#include <csignal>

#include "platform/base/console.hpp"

namespace qv {

void prepareConsole() { std::signal(SIGPIPE, SIG_IGN); }

CommandLine commandLine(int argc, char** argv) {
  CommandLine line;
  line.program = argc > 0 ? argv[0] : "quorvik-agent";
  if (argc > 1) line.words.assign(argv + 1, argv + argc);
  return line;
}

}  // namespace qv
