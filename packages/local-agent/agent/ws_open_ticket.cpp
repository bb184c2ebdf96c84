// The open's hand-over to the relays.
#include "agent/agent_server.hpp"
#include "agent/ws_open.hpp"

namespace qv {

// Until the relays keep tickets, an open target has nobody to go to: it is
// closed, and the page is told no ticket could be made.
std::string issueTicketForTarget(const AgentServer&, std::string, std::unique_ptr<WsSide> side, std::string,
                                 RelayLimits) {
  if (side) side->abort();
  return {};
}

}  // namespace qv
