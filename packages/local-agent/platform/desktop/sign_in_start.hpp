// The per-user start at sign-in: the "Quorvik Agent" value of
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run, the one the installer's
// AUTOSTART=1 writes too (Windows only).
#pragma once

#include <filesystem>

#include "platform/base/result.hpp"

namespace qv {

// True when the entry runs this program.
bool startsAtSignIn(const std::filesystem::path& program);

// Writes the entry (the program's quoted path) or removes it.
Result<void> setStartAtSignIn(const std::filesystem::path& program, bool on);

}  // namespace qv
