// The console program: the shared start-up, its banner on standard output.
#include <cstdio>
#include <string>

#include "agent_startup.hpp"
#include "platform/base/console.hpp"
#include "platform/base/environment.hpp"
#include "platform/desktop/desktop_notice.hpp"

namespace {

// A pairing code as a desktop notice too, where the system has a way to show one.
void showPairingCodes(qv::AgentServer& server) {
  auto notify = qv::desktopNotifier();
  if (!notify) return;
  server.OnPairingCode = [notify = std::move(notify)](const qv::PairingAsk& ask) {
    notify("Quorvik Agent: pairing code " + ask.code,
           ask.origin + " (\"" + ask.name + "\") asks to pair; the code is valid for 2 minutes.");
  };
}

}  // namespace

int main(int argc, char** argv) {
  qv::prepareConsole();
  auto reading = qv::readStartup(qv::commandLine(argc, argv));
  if (!reading.startup) {
    std::fwrite(reading.message.data(), 1, reading.message.size(), stderr);
    return reading.exitStatus;
  }
  qv::AgentStartup& startup = *reading.startup;
  std::string banner = qv::bannerText(*startup.server, startup.port);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  // A variable, not an option: the options and their listing stay the
  // console program's as they were.
  if (qv::environmentText("QV_LOG_FILE") == "true") qv::startLogFile(startup, "in the banner on standard output");
  showPairingCodes(*startup.server);
  qv::serveAgent(startup);
  return 1;
}
