// The health report: which agent build is listening, without a token.
#include <ctime>

#include "agent_server.hpp"
#include "platform/reply_shapes.hpp"

namespace qv {

namespace {

#if defined(_WIN32)
constexpr std::string_view kOs = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kOs = "darwin";
#else
constexpr std::string_view kOs = "linux";
#endif

#if defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArch = "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "amd64";
#else
#error "the health report has no name for this processor"
#endif

}  // namespace

asio::awaitable<void> AgentServer::handleHealth(ReplyWriter& reply, Request&) const {
  // Not a coroutine itself: the reply text is made here, the write is awaited by the caller.
  reply.header().set("Content-Type", "application/json");
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  JsonObject report;
  report.add("agent", "quorvik-agent")
      .add("arch", kArch)
      .add("os", kOs)
      .add("status", "running")
      .add("timestamp", now)
      .add("version", "1.0.0");
  return writeJsonReply(reply, 200, report);
}

}  // namespace qv
