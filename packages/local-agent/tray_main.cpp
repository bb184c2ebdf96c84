// The tray twin: the console program's agent, with the same options,
// variables and routes, for the Windows GUI subsystem: no console at all,
// an icon in the notification area instead. The agent serves on threads of
// its own; this thread runs the icon's window.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent_startup.hpp"
#include "platform/base/log.hpp"
#include "platform/base/wide_text.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/http/server/listen_address.hpp"
#include "platform/state/state_folder.hpp"

namespace {

std::int64_t unixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class AgentForTray : public qv::TrayAgent {
 public:
  explicit AgentForTray(qv::AgentServer& server) : server_(server) {}

  std::string token() const override { return server_.Token; }

  std::vector<qv::TraySite> pairedSites() override {
    std::vector<qv::TraySite> sites;
    for (const auto& p : server_.Kept->list("", unixMs())) sites.push_back({p.id, p.origin, p.name, p.lastUsedMs});
    return sites;
  }

  qv::Result<bool> forgetSite(const std::string& id) override {
    auto forgotten = server_.Kept->forget(id, "", unixMs());
    if (forgotten && *forgotten) qv::logLine("Forgot pairing " + id + " (from the tray)");
    return forgotten;
  }

  [[noreturn]] void stop() override {
    qv::logLine("Quit from the tray");
    // As the console's Ctrl+C: the process ends at once, and with it the
    // listening socket.
    ExitProcess(0);
  }

 private:
  qv::AgentServer& server_;
};

std::filesystem::path ownPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  auto reading = qv::readStartup(qv::commandLine(__argc, __argv));
  if (!reading.startup) {
    // No console to print the usage on.
    MessageBoxW(nullptr, qv::widenText(reading.message).c_str(), L"Quorvik Agent",
                MB_OK | (reading.exitStatus == 0 ? MB_ICONINFORMATION : MB_ICONERROR));
    return reading.exitStatus;
  }
  qv::AgentStartup& startup = *reading.startup;
  // Nobody watches a console here: the log is the file, always.
  qv::startLogFile(startup, "in the tray icon's menu (Copy pairing token)");
  auto folder = qv::agentStateFolder();

  qv::TraySettings settings;
  settings.address = startup.address();
  if (auto port = qv::resolvePort("127.0.0.1", startup.port)) settings.port = *port;
  if (folder) settings.logFile = *folder / L"agent.log";
  settings.program = ownPath();

  AgentForTray agent(*startup.server);
  qv::Tray tray(agent, settings);
  // Called on an io thread; the balloon is shown on the window's.
  startup.server->OnPairingCode = [&tray](const qv::PairingAsk& ask) {
    tray.showPairingCode("Pairing code " + ask.code,
                         ask.origin + " (\"" + ask.name + "\") asks to pair; the code is valid for 2 minutes.");
  };
  std::thread serving([&] {
    std::string why = qv::serveAgent(startup, [&] { tray.showListening(); });
    tray.showStopped(why);
  });
  int status = tray.run();
  serving.join();
  return status;
}
