// What the agent's console and standard streams need before the banner.
#pragma once

#include <string>
#include <vector>

namespace qv {

// POSIX: a closed terminal or pipe must not end the agent (SIGPIPE is
// ignored; writes report it instead). Windows: the console shows UTF-8 and
// the standard streams write line feeds as they are, and the console's code
// page is put back when the agent ends. Console events keep the system's
// default handling: Ctrl+C ends the agent.
void prepareConsole();

// The command-line words after the program name, and the program name, in
// UTF-8 on every system.
struct CommandLine {
  std::string program;
  std::vector<std::string> words;
};
CommandLine commandLine(int argc, char** argv);

}  // namespace qv
