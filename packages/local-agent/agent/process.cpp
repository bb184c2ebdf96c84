// The process list and the forced end of a process, through the system's own
// programs.
#include <utility>

#include "agent/agent_server.hpp"
#include "agent/build_info.hpp"
#include "platform/process/program.hpp"
#include "platform/process/system_processes.hpp"
#include "platform/http/server/query.hpp"
#include "platform/http/server/reply_shapes.hpp"

namespace qv {

asio::awaitable<void> AgentServer::handleProcessList(ReplyWriter& reply, Request&) const {
  const ProgramCall& call = processListCall();
  ProgramOutcome run = co_await runProgram(call.program, call.arguments, ErrorStream::drop);
  if (!run.ok()) {
    JsonObject failure;
    failure.addOwned("error", "Failed to inspect processes: " + run.error);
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
  auto call = processKillCall(pid);
  if (!call) {
    co_await writePlainError(reply, 400, "Invalid pid parameter");
    co_return;
  }
  ProgramOutcome run = co_await runProgram(std::move(call->program), std::move(call->arguments), ErrorStream::merge);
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
