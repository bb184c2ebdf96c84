// The launcher: the one io context, run by two threads of its own, on which
// every child is started, its pipes read and its end awaited.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "platform/base/asio.hpp"
#include "platform/process/program.hpp"

namespace qv {

// Made on first use, and never taken down. Its own threads rather than the
// io threads', for two reasons: a start blocks its caller until the system
// has made the child (posix_spawn waits for the exec, CreateProcessW for the
// image), well under a millisecond alone but tens of milliseconds when a few
// hundred start at once; and when hundreds end at once, their reads and
// reaping would otherwise queue up in front of every connection of an io
// thread. Two, so that one slow start does not hold up every other child.
asio::io_context& launcher();

// The platform's part of runProgram, run on the launcher: looks the program
// up, starts it, reads its pipes and awaits its end through the launcher's
// reactor, so that no child has a thread of its own.
asio::awaitable<ProgramOutcome> runChild(std::string name, std::vector<std::string> args, ErrorStream errors);

}  // namespace qv
