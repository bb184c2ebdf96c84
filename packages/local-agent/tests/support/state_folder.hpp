// The agent's state folder, of the test's own, and the few file helpers the
// tests that look into it share.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace qvtest {

// Whether the agent runs under a launcher (Wine), not as a native program.
bool underWine();

// A file's whole text; empty when it cannot be read.
std::string fileText(const std::filesystem::path& file);

// A fresh XDG_STATE_HOME on Linux. Wine sets LOCALAPPDATA from its prefix's
// profile whatever the environment says, so there it is that folder of the
// tests' own prefix, emptied before and after.
struct StateFolder {
  std::filesystem::path root;
  StateFolder();
  ~StateFolder();
  StateFolder(const StateFolder&) = delete;
  StateFolder& operator=(const StateFolder&) = delete;
  // What the agent's environment needs to use it.
  std::map<std::string, std::string> env() const;
  std::filesystem::path folder() const { return root / (underWine() ? "Quorvik Agent" : "quorvik-agent"); }
  std::filesystem::path file() const { return folder() / "pairings.json"; }
  std::string fileText() const { return qvtest::fileText(file()); }
  std::filesystem::path log() const { return folder() / "agent.log"; }
};

}  // namespace qvtest
