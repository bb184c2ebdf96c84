// Where the agent keeps its state for the user who runs it.
#pragma once

#include <filesystem>
#include <string>

#include "platform/base/result.hpp"

namespace qv {

// The agent's own folder in the user's state folder, found through the
// system's variables only (so a test or a second profile may point it
// elsewhere): LOCALAPPDATA on Windows; XDG_STATE_HOME, else HOME/.local/state
// on Linux; HOME/Library/Application Support on macOS. Nothing is made here.
Result<std::filesystem::path> agentStateFolder();

// Makes the folder and any missing parents; the folder itself is for the
// user alone (0700 on POSIX; on Windows the profile's own permissions).
Result<void> makePrivateFolder(const std::filesystem::path& folder);

// A path as UTF-8 text, for log lines and failure texts.
std::string pathText(const std::filesystem::path& path);

}  // namespace qv
