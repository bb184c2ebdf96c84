// A short notice on the user's desktop, shown by what the system offers
// where no shell of the agent's own shows one.
#pragma once

#include <functional>
#include <string>

namespace qv {

// Shows a title and a line of text; returns at once, and a notice that could
// not be shown is dropped.
using DesktopNotifier = std::function<void(const std::string& title, const std::string& text)>;

// The system's way, looked for once, now: on Linux (and other POSIX
// systems) notify-send when PATH has it, run as a child with its words as
// arguments; on Windows none (the tray shell shows its own). An empty
// function when there is none.
DesktopNotifier desktopNotifier();

}  // namespace qv
