// The start-up that the console program and the tray twin share: the
// options and the environment, the agent they make, its banner, serving.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_server.hpp"
#include "platform/base/console.hpp"

namespace qv {

struct AgentStartup {
  std::unique_ptr<AgentServer> server;
  std::string port;  // as given: a number or a service name
  // "127.0.0.1:9921", as the banner and a shell name the address.
  std::string address() const { return "127.0.0.1:" + port; }
};

// The options read; or, when they were wrong or help was asked for, the
// text to show (the usage, after the fault) and the exit status.
struct StartupReading {
  std::optional<AgentStartup> startup;
  std::string message;
  int exitStatus = 0;
};
StartupReading readStartup(const CommandLine& line);

// The banner the console prints, the token in it.
std::string bannerText(const AgentServer& server, const std::string& port);

// From now on the log lines also go to agent.log in the user's state
// folder, never with the token; its first line says the agent starts and
// where the token is shown instead (tokenShown: "in the banner on standard
// output").
void startLogFile(const AgentStartup& startup, const std::string& tokenShown);

// Loads the kept pairings and serves until listening or accepting fails;
// logs that failure and returns its text. onListening is called once the
// port is held.
std::string serveAgent(AgentStartup& startup, std::function<void()> onListening = {});

}  // namespace qv
