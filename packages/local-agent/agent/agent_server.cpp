// Creating the agent's state record, its pairing token and its pairings.
#include "agent/agent_server.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/base/ascii.hpp"
#include "platform/base/random.hpp"
#include "platform/state/state_folder.hpp"

namespace qv {

std::unique_ptr<AgentServer> NewAgentServer(std::string token, bool devMode) {
  if (token.empty()) {
    std::array<unsigned char, 16> bytes{};
    if (!fillRandom(bytes)) {
      // A guessable token would let any page in; better not to start at all.
      std::fputs("fatal error: the system random source failed; no pairing token could be made\n", stderr);
      std::exit(2);
    }
    for (unsigned char b : bytes) appendHex(token, b, 2);
  }
  auto server = std::make_unique<AgentServer>();
  server->Token = std::move(token);
  server->DevMode = devMode;
  server->Pending = std::make_unique<PendingPairings>();
  server->Kept = std::make_unique<KeptPairings>(agentStateFolder());
  server->Refusals = std::make_unique<RefusalLog>();
  server->Relays = std::make_unique<RelayTickets>();
  return server;
}

}  // namespace qv
