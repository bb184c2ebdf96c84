// The shared start-up: options, environment, banner, serve.
#include "agent_startup.hpp"

#include "agent/site_settings.hpp"
#include "platform/base/ascii.hpp"
#include "platform/base/environment.hpp"
#include "platform/base/flags.hpp"
#include "platform/base/log.hpp"
#include "platform/desktop/log_file.hpp"
#include "platform/http/server/http_server.hpp"
#include "platform/http/server/listen_address.hpp"
#include "platform/process/process_limits.hpp"
#include "platform/state/state_folder.hpp"

namespace qv {

StartupReading readStartup(const CommandLine& line) {
  std::string portOption, tokenOption;
  bool devOption = false;
  FlagSet flags(line.program);
  flags.addString("port", "Server port (default: 9921)", &portOption);
  flags.addString("token", "Custom security token (optional)", &tokenOption);
  flags.addBool("dev", "Enable development mode (allows preview subdomains)", &devOption);
  auto parsed = flags.parse(line.words);
  if (parsed.outcome != FlagSet::Outcome::parsed) {
    StartupReading reading;
    reading.message = parsed.outcome == FlagSet::Outcome::error ? parsed.message + "\n" : "";
    reading.message += flags.usage();
    reading.exitStatus = parsed.outcome == FlagSet::Outcome::help ? 0 : 2;
    return reading;
  }

  std::string port = !portOption.empty() ? portOption : environmentText("PORT");
  if (port.empty()) port = "9921";
  std::string token = !tokenOption.empty() ? tokenOption : environmentText("QV_TOKEN");
  bool devMode = devOption || environmentText("QV_DEV") == "true" || environmentText("NODE_ENV") == "development";

  auto server = NewAgentServer(std::move(token), devMode);
  auto portNumber = resolvePort("127.0.0.1", port);
  // The Host a page names for this agent; browsers leave out port 80.
  std::string ownPort = portNumber ? std::to_string(*portNumber) : port;
  server->OwnHost = ownPort == "80" ? std::string("127.0.0.1") : "127.0.0.1:" + ownPort;
  // How long a relay ticket waits for its page: 30 s unless the
  // environment says otherwise (tests of its expiry wait less).
  if (std::string ticketMs = environmentText("QV_WS_TICKET_MS"); !ticketMs.empty() && isDigits(ticketMs) &&
                                                                 ticketMs.size() <= 9)
    server->Relays = std::make_unique<RelayTickets>(std::chrono::milliseconds(std::stoll(ticketMs)));
  StartupReading reading;
  reading.startup = AgentStartup{std::move(server), std::move(port)};
  return reading;
}

std::string bannerText(const AgentServer& server, const std::string& port) {
  const std::string rule(54, '=');
  std::string banner;
  banner += rule + "\n";
  banner += "  \u26A1 Quorvik Ultra-Lightweight Local Bridge Agent\n";
  banner += rule + "\n";
  banner += std::string("  \u2022 Environment: ") + (server.DevMode ? "Development" : "Production") + "\n";
  banner += "  \u2022 Listening On: http://127.0.0.1:" + port + "\n";
  banner += "  \u2022 Allowed Origins: " + std::string(primarySiteOrigin) + ", " + std::string(wwwSiteOrigin) +
            ", http://localhost:*\n";
  banner += "  \u2022 Security Token (X-QV-Token): " + server.Token + "\n";
  banner += "  \u2022 Features: Native CORS Proxy | Process Inspection | Chrome PNA\n";
  banner += rule + "\n";
  banner += "  Ready. Press Ctrl+C to terminate.\n";
  return banner;
}

void startLogFile(const AgentStartup& startup, const std::string& tokenShown) {
  auto folder = agentStateFolder();
  if (!folder) {
    logLine("No log file: " + folder.error());
    return;
  }
  logToFile(*folder / "agent.log");
  hideFromLogFile(startup.server->Token);
  logLine("Quorvik agent starting: http://" + startup.address() + ", " +
          (startup.server->DevMode ? "Development" : "Production") + " mode; the security token is " + tokenShown +
          ", not in this file");
}

std::string serveAgent(AgentStartup& startup, std::function<void()> onListening) {
  startup.server->Kept->load();
  raiseOpenFileLimit();
  ServerSettings settings;
  settings.onListening = std::move(onListening);
  std::string error = listenAndServe("127.0.0.1", startup.port, startup.server->Routes(), settings);
  logLine("Agent server error: " + error);
  return error;
}

}  // namespace qv
