// The tray window's names and numbers: its menu's commands, the paired
// sites window's controls, and the messages it answers. Drivers of the
// window (a test's probe) take them from here.
#pragma once

namespace qv::tray {

inline constexpr wchar_t kWindowClass[] = L"QuorvikAgentTray";
inline constexpr wchar_t kSitesWindowClass[] = L"QuorvikAgentPairedSites";
// Answered with 1 when the process has no console, 2 when it has one.
inline constexpr wchar_t kConsoleQuery[] = L"QuorvikAgentTray.Console";
// The icon's callback message (WM_APP + 1), as NOTIFYICON_VERSION_4 sends it.
inline constexpr unsigned kIconCallback = 0x8000 + 1;
inline constexpr unsigned kIconId = 1;

enum Command : unsigned {
  copyToken = 1001,
  pairedSites = 1002,
  openLog = 1003,
  startAtSignIn = 1004,
  quit = 1005,
};

enum SitesControl : unsigned {
  siteList = 2001,
  forgetSite = 2002,
  closeSites = 2003,
};

}  // namespace qv::tray
