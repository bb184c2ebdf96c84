// The health report: which agent build is listening, without a token.
#include <ctime>

#include "agent/agent_server.hpp"
#include "agent/build_info.hpp"
#include "platform/http/server/reply_shapes.hpp"

namespace qv {

asio::awaitable<void> AgentServer::handleHealth(ReplyWriter& reply, Request&) const {
  // Not a coroutine itself: the reply text is made here, the write is awaited by the caller.
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  JsonObject report;
  report.add("agent", "quorvik-agent")
      .add("arch", kBuildArch)
      .add("os", kBuildOs)
      .add("status", "running")
      .add("timestamp", now)
      .add("version", kAgentVersion);
  return writeJsonReply(reply, 200, report);
}

}  // namespace qv
