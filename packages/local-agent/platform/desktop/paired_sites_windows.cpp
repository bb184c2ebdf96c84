// One window a process, made on first use and hidden, not destroyed, when
// closed; its list is the agent's as of each opening and each forgetting.
#include "platform/desktop/paired_sites_windows.hpp"

#include <string>
#include <vector>

#include "platform/base/calendar.hpp"
#include "platform/base/wide_text.hpp"
#include "platform/desktop/tray_commands.hpp"

namespace qv {

namespace {

struct Sites {
  TrayAgent* agent = nullptr;
  HWND window = nullptr, label = nullptr, list = nullptr, forget = nullptr;
  std::vector<std::string> ids;  // by the list's row
};
Sites sites;

std::wstring lastUsedText(std::int64_t ms) {
  if (ms <= 0) return L"never";
  std::tm local = localTime(std::time_t(ms / 1000));
  wchar_t text[32];
  std::size_t n = std::wcsftime(text, 32, L"%Y-%m-%d %H:%M", &local);
  return std::wstring(text, n);
}

void showError(const std::string& what) {
  MessageBoxW(sites.window, widenText(what).c_str(), L"Quorvik Agent", MB_OK | MB_ICONERROR);
}

void refill() {
  SendMessageW(sites.list, LB_RESETCONTENT, 0, 0);
  sites.ids.clear();
  for (const auto& site : sites.agent->pairedSites()) {
    std::wstring row = widenText(site.origin) + L"\t" + widenText(site.name) + L"\t" + lastUsedText(site.lastUsedMs);
    SendMessageW(sites.list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row.c_str()));
    sites.ids.push_back(site.id);
  }
  SetWindowTextW(sites.label, sites.ids.empty() ? L"No site is paired with this agent."
                                                : L"Sites paired with this agent (origin, name, last used):");
  EnableWindow(sites.forget, FALSE);
}

void forgetSelected() {
  LRESULT row = SendMessageW(sites.list, LB_GETCURSEL, 0, 0);
  if (row == LB_ERR || std::size_t(row) >= sites.ids.size()) return;
  auto forgotten = sites.agent->forgetSite(sites.ids[std::size_t(row)]);
  if (!forgotten) showError("The pairing could not be forgotten: " + forgotten.error());
  refill();
}

LRESULT CALLBACK sitesProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case tray::siteList:
          if (HIWORD(wParam) == LBN_SELCHANGE)
            EnableWindow(sites.forget, SendMessageW(sites.list, LB_GETCURSEL, 0, 0) != LB_ERR);
          return 0;
        case tray::forgetSite:
          forgetSelected();
          return 0;
        case tray::closeSites:
        case IDCANCEL:
          ShowWindow(window, SW_HIDE);
          return 0;
      }
      break;
    case WM_CLOSE:
      ShowWindow(window, SW_HIDE);
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND child(const wchar_t* type, const wchar_t* text, DWORD style, int x, int y, int w, int h, unsigned id, HFONT font) {
  HWND made = CreateWindowExW(0, type, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, sites.window,
                              reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  SendMessageW(made, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  return made;
}

void make(HFONT font) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = sitesProc;
  type.hInstance = instance;
  type.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  type.lpszClassName = tray::kSitesWindowClass;
  RegisterClassExW(&type);
  RECT frame{0, 0, 560, 280};
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  sites.window = CreateWindowExW(0, tray::kSitesWindowClass, L"Quorvik Agent \u2013 Paired sites", style, CW_USEDEFAULT,
                                 CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                                 instance, nullptr);
  sites.label = child(L"STATIC", L"", 0, 12, 10, 536, 20, 0, font);
  sites.list = child(L"LISTBOX", L"", WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_USETABSTOPS | LBS_NOINTEGRALHEIGHT,
                     12, 34, 536, 196, tray::siteList, font);
  // Columns for the origin, the name and the last use, in dialog units.
  INT stops[] = {150, 240};
  SendMessageW(sites.list, LB_SETTABSTOPS, 2, reinterpret_cast<LPARAM>(stops));
  sites.forget = child(L"BUTTON", L"&Forget", WS_TABSTOP | BS_PUSHBUTTON, 356, 242, 92, 28, tray::forgetSite, font);
  child(L"BUTTON", L"Close", WS_TABSTOP | BS_DEFPUSHBUTTON, 456, 242, 92, 28, tray::closeSites, font);
}

}  // namespace

void openPairedSites(TrayAgent& agent, HFONT font) {
  sites.agent = &agent;
  if (!sites.window) make(font);
  refill();
  ShowWindow(sites.window, SW_SHOWNORMAL);
  SetForegroundWindow(sites.window);
}

bool handlePairedSitesKey(MSG& message) {
  return sites.window && IsWindowVisible(sites.window) && IsDialogMessageW(sites.window, &message);
}

}  // namespace qv
