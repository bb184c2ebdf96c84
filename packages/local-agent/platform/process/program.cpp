// The portable part of running a program: the launcher thread that waits
// for the child, and the texts of its exit.
#include "platform/process/program.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <thread>

#include "platform/base/hand_back.hpp"
#include "platform/base/text_quote.hpp"

namespace qv {

namespace {

template <class Token>
auto asyncRun(std::string name, std::vector<std::string> args, ErrorStream errors, Token&& token) {
  return asio::async_initiate<Token, void(ProgramOutcome)>(
      [](auto handler, std::string name, std::vector<std::string> args, ErrorStream errors) {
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

}  // namespace

asio::awaitable<ProgramOutcome> runProgram(std::string name, std::vector<std::string> args, ErrorStream errors) {
  co_return co_await asyncRun(std::move(name), std::move(args), errors, asio::use_awaitable);
}

std::string exitStatusText(unsigned long code) {
  if (code < 65536) return "exit status " + std::to_string(code);
  char digits[2 * sizeof code];
  auto end = std::to_chars(digits, digits + sizeof digits, code, 16).ptr;
  return "exit status 0x" + std::string(digits, end);
}

}  // namespace qv
