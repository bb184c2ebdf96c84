// The tray twin's notification-area icon, its menu and its windows
// (Windows only), and the little it asks of the agent it shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.hpp"

namespace qv {

struct TraySite {
  std::string id, origin, name;
  std::int64_t lastUsedMs = 0;  // milliseconds of Unix time
};

// What the shell does with the agent; called on the shell's window thread.
class TrayAgent {
 public:
  virtual ~TrayAgent() = default;
  virtual std::string token() const = 0;
  virtual std::vector<TraySite> pairedSites() = 0;
  // False when there was no such pairing.
  virtual Result<bool> forgetSite(const std::string& id) = 0;
  // Ends the agent as Ctrl+C does, at once, which frees the port.
  [[noreturn]] virtual void stop() = 0;
};

struct TraySettings {
  std::string address;            // "127.0.0.1:9921"
  std::uint16_t port = 0;         // 0 when the port text named no port
  std::filesystem::path logFile;  // what "Open log" opens
  std::filesystem::path program;  // the tray twin itself, which the sign-in start runs
};

class Tray {
 public:
  // Makes the hidden window and the icon, on the thread that will run().
  Tray(TrayAgent& agent, TraySettings settings);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // From any thread: the agent listens; it stopped, and why; a pairing
  // code to show in a balloon.
  void showListening();
  void showStopped(const std::string& why);
  void showPairingCode(const std::string& title, const std::string& text);

  // Runs the window's messages until the agent stopped and the user read
  // why (Quit ends the process from within); the exit status.
  int run();

  struct Window;

 private:
  std::unique_ptr<Window> window_;
};

}  // namespace qv
