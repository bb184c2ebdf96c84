// The portable part of running a program: the launcher, the hand-over to it
// and back, and the texts of a program's exit.
#include "platform/process/program.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>

#include "platform/base/side_context.hpp"
#include "platform/process/launcher.hpp"

namespace qv {

asio::io_context& launcher() {
  static asio::io_context& context = startSideContext(2, "process: launcher: ");
  return context;
}

asio::awaitable<ProgramOutcome> runProgram(std::string name, std::vector<std::string> args, ErrorStream errors) {
  // The child's coroutine runs on the launcher; its outcome comes back to the
  // awaiting coroutine's own executor.
  auto child = runChild(std::move(name), std::move(args), errors);
  co_return co_await asio::co_spawn(launcher(), std::move(child), asio::use_awaitable);
}

ProgramOutcome runProgramBlocking(const std::string& name, const std::vector<std::string>& args,
                                  ErrorStream errors) {
  return asio::co_spawn(launcher(), runChild(name, args, errors), asio::use_future).get();
}

std::string exitStatusText(unsigned long code) {
  if (code < 65536) return "exit status " + std::to_string(code);
  char digits[2 * sizeof code];
  auto end = std::to_chars(digits, digits + sizeof digits, code, 16).ptr;
  return "exit status 0x" + std::string(digits, end);
}

}  // namespace qv
