// The open's hand-over to the relays.
#include "agent/agent_server.hpp"
#include "agent/ws_open.hpp"

namespace qv {

std::string issueTicketForTarget(const AgentServer& server, std::string origin, std::unique_ptr<WsSide> side,
                                 std::string protocol, RelayLimits limits) {
  return server.issueRelayTicket(std::move(origin), OpenedTarget{std::move(side), std::move(protocol)}, limits);
}

}  // namespace qv
