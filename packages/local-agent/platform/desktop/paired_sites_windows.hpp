// The "Paired sites" window of the tray twin: each kept pairing's origin,
// name and last use, and a button that forgets the selected one.
#pragma once

#include <windows.h>

#include "platform/desktop/tray.hpp"

namespace qv {

// Opens the window, or brings it forward; its list is read again either way.
void openPairedSites(TrayAgent& agent, HFONT font);

// Tab and Enter among its controls; true when the message was the window's.
bool handlePairedSitesKey(MSG& message);

}  // namespace qv
