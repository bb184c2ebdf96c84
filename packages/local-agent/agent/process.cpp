// The process list and the forced end of a process, through the system's own
// programs.
#include <optional>

#include "agent/agent_server.hpp"
#include "agent/build_info.hpp"
#include "platform/process/program.hpp"
#include "platform/http/server/query.hpp"
#include "platform/http/server/reply_shapes.hpp"

namespace qv {

namespace {

#if defined(_WIN32)
const char* const kListProgram = "tasklist";
const std::vector<std::string> kListArguments = {"/FO", "CSV", "/NH"};
const char* const kKillProgram = "taskkill";
std::vector<std::string> killArguments(const std::string& pid) { return {"/F", "/PID", pid}; }
#else
const char* const kListProgram = "ps";
const std::vector<std::string> kListArguments = {"-A", "-o", "pid=", "-o", "ppid=", "-o", "user=", "-o", "rss=",
                                                 "-o", "comm="};
const char* const kKillProgram = "kill";
std::vector<std::string> killArguments(const std::string& pid) { return {"-s", "KILL", pid}; }
#endif

// The pid as the kill program gets it, or nothing when the text is no pid.
// POSIX kill reads 0 and negative numbers as process groups (the agent's own
// among them), so only 1 to 2147483647 in plain digits passes.
std::optional<std::string> pidArgument(const std::string& text) {
#if defined(_WIN32)
  return text;
#else
  if (text.empty()) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 2147483647ULL) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return std::to_string(value);
#endif
}

}  // namespace

asio::awaitable<void> AgentServer::handleProcessList(ReplyWriter& reply, Request&) const {
  ProgramOutcome run = co_await runProgram(kListProgram, kListArguments, ErrorStream::drop);
  if (!run.ok()) {
    std::string error = "Failed to inspect processes: " + run.error;
    JsonObject failure;
    failure.add("error", error);
    co_await writeJsonReply(reply, 500, failure);
    co_return;
  }
  // Named, not temporary: a long list is written while the object lives.
  JsonObject list;
  list.add("os", kBuildOs).add("raw", run.output).add("status", "success");
  co_await writeJsonReply(reply, 200, list);
}

asio::awaitable<void> AgentServer::handleProcessKill(ReplyWriter& reply, Request& request) const {
  std::string pid = queryValue(request.query, "pid");
  if (pid.empty()) {
    co_await writePlainError(reply, 400, "Missing pid parameter");
    co_return;
  }
  std::optional<std::string> argument = pidArgument(pid);
  if (!argument) {
    co_await writePlainError(reply, 400, "Invalid pid parameter");
    co_return;
  }
  ProgramOutcome run = co_await runProgram(kKillProgram, killArguments(*argument), ErrorStream::merge);
  if (!run.ok()) {
    JsonObject failure;
    failure.add("error", run.error).add("output", run.output).add("status", "error");
    co_await writeJsonReply(reply, 500, failure);
    co_return;
  }
  JsonObject killed;
  killed.add("output", run.output).add("pid", pid).add("status", "killed");
  co_await writeJsonReply(reply, 200, killed);
}

}  // namespace qv
