// Entry point and configuration: options, environment, token, banner, serve.
#include <cstdio>
#include <string>

#include "agent/agent_server.hpp"
#include "agent/site_settings.hpp"
#include "platform/base/console.hpp"
#include "platform/base/ascii.hpp"
#include "platform/base/environment.hpp"
#include "platform/base/flags.hpp"
#include "platform/base/log.hpp"
#include "platform/http/server/http_server.hpp"
#include "platform/http/server/listen_address.hpp"
#include "platform/process/process_limits.hpp"

namespace {

void printBanner(const qv::AgentServer& server, const std::string& port) {
  const std::string rule(54, '=');
  std::string banner;
  banner += rule + "\n";
  banner += "  \u26A1 Quorvik Ultra-Lightweight Local Bridge Agent\n";
  banner += rule + "\n";
  banner += std::string("  \u2022 Environment: ") + (server.DevMode ? "Development" : "Production") + "\n";
  banner += "  \u2022 Listening On: http://127.0.0.1:" + port + "\n";
  banner += "  \u2022 Allowed Origins: " + std::string(qv::primarySiteOrigin) + ", " +
            std::string(qv::wwwSiteOrigin) + ", http://localhost:*\n";
  banner += "  \u2022 Security Token (X-QV-Token): " + server.Token + "\n";
  banner += "  \u2022 Features: Native CORS Proxy | Process Inspection | Chrome PNA\n";
  banner += rule + "\n";
  banner += "  Ready. Press Ctrl+C to terminate.\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  qv::prepareConsole();
  qv::CommandLine line = qv::commandLine(argc, argv);

  std::string portOption, tokenOption;
  bool devOption = false;
  qv::FlagSet flags(line.program);
  flags.addString("port", "Server port (default: 9921)", &portOption);
  flags.addString("token", "Custom security token (optional)", &tokenOption);
  flags.addBool("dev", "Enable development mode (allows preview subdomains)", &devOption);
  auto parsed = flags.parse(line.words);
  if (parsed.outcome != qv::FlagSet::Outcome::parsed) {
    std::string text = parsed.outcome == qv::FlagSet::Outcome::error ? parsed.message + "\n" : "";
    text += flags.usage();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return parsed.outcome == qv::FlagSet::Outcome::help ? 0 : 2;
  }

  std::string port = !portOption.empty() ? portOption : qv::environmentText("PORT");
  if (port.empty()) port = "9921";
  std::string token = !tokenOption.empty() ? tokenOption : qv::environmentText("QV_TOKEN");
  bool devMode =
      devOption || qv::environmentText("QV_DEV") == "true" || qv::environmentText("NODE_ENV") == "development";

  auto server = qv::NewAgentServer(std::move(token), devMode);
  auto portNumber = qv::resolvePort("127.0.0.1", port);
  // The Host a page names for this agent; browsers leave out port 80.
  std::string ownPort = portNumber ? std::to_string(*portNumber) : port;
  server->OwnHost = ownPort == "80" ? std::string("127.0.0.1") : "127.0.0.1:" + ownPort;
  // How long a relay ticket waits for its page: 30 s unless the
  // environment says otherwise (tests of its expiry wait less).
  if (std::string ticketMs = qv::environmentText("QV_WS_TICKET_MS"); !ticketMs.empty() && qv::isDigits(ticketMs) &&
                                                                     ticketMs.size() <= 9)
    server->Relays = std::make_unique<qv::RelayTickets>(std::chrono::milliseconds(std::stoll(ticketMs)));
  printBanner(*server, port);
  server->Kept->load();

  qv::raiseOpenFileLimit();
  std::string error = qv::listenAndServe("127.0.0.1", port, server->Routes());
  qv::logLine("Agent server error: " + error);
  return 1;
}
