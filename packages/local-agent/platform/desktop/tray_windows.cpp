// The notification-area icon and the hidden window that owns it. The agent
// runs on threads of its own; what it tells the shell comes as posted
// messages, handled here on the window's thread, which runs the menu, the
// clipboard, the registry and the paired sites window.
#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <cwchar>
#include <utility>

#include "platform/base/wide_text.hpp"
#include "platform/desktop/paired_sites_windows.hpp"
#include "platform/desktop/port_taken.hpp"
#include "platform/desktop/sign_in_start.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/desktop/tray_commands.hpp"

namespace qv {

namespace {

constexpr UINT kListening = WM_APP + 2;
constexpr UINT kStopped = WM_APP + 3;     // lParam: a std::string* of why
constexpr UINT kPairingCode = WM_APP + 4;  // lParam: a std::pair<std::string, std::string>* of title and text
constexpr wchar_t kTitle[] = L"Quorvik Agent";

// The icon, drawn rather than shipped as a resource: a rounded square with
// a "Q", at the size the notification area asks for.
HICON drawIcon() {
  const int size = GetSystemMetrics(SM_CXSMICON) > 0 ? GetSystemMetrics(SM_CXSMICON) : 16;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP color = CreateCompatibleBitmap(screen, size, size);
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  ReleaseDC(nullptr, screen);

  HGDIOBJ before = SelectObject(dc, mask);
  PatBlt(dc, 0, 0, size, size, WHITENESS);  // white: transparent
  SelectObject(dc, GetStockObject(BLACK_BRUSH));
  SelectObject(dc, GetStockObject(NULL_PEN));
  RoundRect(dc, 0, 0, size + 1, size + 1, size / 3, size / 3);

  SelectObject(dc, color);
  PatBlt(dc, 0, 0, size, size, BLACKNESS);
  HBRUSH fill = CreateSolidBrush(RGB(0x1f, 0x6f, 0xd6));
  SelectObject(dc, fill);
  RoundRect(dc, 0, 0, size + 1, size + 1, size / 3, size / 3);
  HFONT font = CreateFontW(-size * 3 / 4, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH, L"Segoe UI");
  SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  RECT all{0, 0, size, size};
  DrawTextW(dc, L"Q", 1, &all, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  SelectObject(dc, before);

  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(font);
  DeleteObject(fill);
  DeleteObject(color);
  DeleteObject(mask);
  DeleteDC(dc);
  return icon ? icon : LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
}

HFONT messageFont() {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
    return CreateFontIndirectW(&metrics.lfMessageFont);
  return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

template <std::size_t N>
void copyInto(wchar_t (&to)[N], const std::wstring& from) {
  std::wcsncpy(to, from.c_str(), N - 1);
  to[N - 1] = L'\0';
}

}  // namespace

struct Tray::Window {
  TrayAgent& agent;
  TraySettings settings;
  HWND hwnd = nullptr;
  HICON icon = nullptr;
  HFONT font = nullptr;
  UINT taskbarCreated = 0, consoleQuery = 0;
  // Version 4's callbacks: WM_CONTEXTMENU and NIN_SELECT beside the mouse's
  // own messages, which then must not open the menu a second time.
  bool version4 = false;
  std::wstring state = L"Starting\u2026";
  int exitStatus = 0;

  Window(TrayAgent& a, TraySettings s) : agent(a), settings(std::move(s)) {}

  NOTIFYICONDATAW iconData(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd;
    data.uID = tray::kIconId;
    data.uFlags = flags;
    return data;
  }

  // Again after Explorer restarted: the notification area then is new and empty.
  void addIcon() {
    NOTIFYICONDATAW data = iconData(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    data.uCallbackMessage = tray::kIconCallback;
    data.hIcon = icon;
    copyInto(data.szTip, tipText());
    Shell_NotifyIconW(NIM_ADD, &data);
    data.uVersion = NOTIFYICON_VERSION_4;
    version4 = Shell_NotifyIconW(NIM_SETVERSION, &data);
  }

  void removeIcon() {
    NOTIFYICONDATAW data = iconData(0);
    Shell_NotifyIconW(NIM_DELETE, &data);
  }

  std::wstring tipText() const { return std::wstring(kTitle) + L"\n" + state; }

  void setState(std::wstring text) {
    state = std::move(text);
    // The window's title carries the state too, where a tool can read it.
    SetWindowTextW(hwnd, (std::wstring(kTitle) + L": " + state).c_str());
    NOTIFYICONDATAW data = iconData(NIF_TIP | NIF_SHOWTIP);
    copyInto(data.szTip, tipText());
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  void showBalloon(const std::wstring& title, const std::wstring& text) {
    NOTIFYICONDATAW data = iconData(NIF_INFO);
    copyInto(data.szInfoTitle, title);
    copyInto(data.szInfo, text);
    data.dwInfoFlags = NIIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  void message(const std::wstring& text, UINT icon) { MessageBoxW(hwnd, text.c_str(), kTitle, MB_OK | icon); }

  void showMenu(POINT at) {
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, state.c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, tray::copyToken, L"&Copy pairing token");
    AppendMenuW(menu, MF_STRING, tray::pairedSites, L"&Paired sites\u2026");
    AppendMenuW(menu, MF_STRING, tray::openLog, L"Open &log");
    UINT checked = startsAtSignIn(settings.program) ? MF_CHECKED : MF_UNCHECKED;
    AppendMenuW(menu, MF_STRING | checked, tray::startAtSignIn, L"&Start at sign-in");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, tray::quit, L"&Quit");
    // The menu closes when the user clicks elsewhere only if its owner is
    // in the foreground; the posted message ends the menu's own loop well.
    SetForegroundWindow(hwnd);
    UINT flags = TPM_RIGHTBUTTON | (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
    TrackPopupMenuEx(menu, flags, at.x, at.y, hwnd, nullptr);
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  void copyToken() {
    std::wstring token = widenText(agent.token());
    bool copied = false;
    if (OpenClipboard(hwnd)) {
      EmptyClipboard();
      if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (token.size() + 1) * sizeof(wchar_t))) {
        std::wmemcpy(static_cast<wchar_t*>(GlobalLock(memory)), token.c_str(), token.size() + 1);
        GlobalUnlock(memory);
        copied = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
        if (!copied) GlobalFree(memory);
      }
      CloseClipboard();
    }
    if (!copied) message(L"The pairing token could not be put on the clipboard.", MB_ICONERROR);
  }

  void openLog() {
    const auto& file = settings.logFile;
    std::error_code ec;
    if (file.empty() || !std::filesystem::exists(file, ec)) {
      message(L"There is no log yet at " + file.native() + L".", MB_ICONINFORMATION);
      return;
    }
    // The program the user chose for .log files; Notepad where none was.
    auto opened = reinterpret_cast<INT_PTR>(ShellExecuteW(hwnd, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (opened <= 32) {
      std::wstring quoted = L"\"" + file.native() + L"\"";
      opened = reinterpret_cast<INT_PTR>(ShellExecuteW(hwnd, nullptr, L"notepad.exe", quoted.c_str(), nullptr, SW_SHOWNORMAL));
    }
    if (opened <= 32) message(L"The log could not be opened: " + file.native(), MB_ICONERROR);
  }

  void toggleStartAtSignIn() {
    bool on = !startsAtSignIn(settings.program);
    auto changed = setStartAtSignIn(settings.program, on);
    if (!changed) message(widenText(changed.error()), MB_ICONERROR);
  }

  void stopped(const std::string& why) {
    std::wstring address = widenText(settings.address);
    setState(L"Stopped: " + widenText(why));
    std::wstring text;
    if (loopbackPortAnswers(settings.port)) {
      text = L"Quorvik Agent is already running on " + address +
             L": its icon is in the notification area.\n\nIf it is not, another program uses this port; start "
             L"Quorvik Agent with -port to choose another.\n\n(" +
             widenText(why) + L")";
    } else {
      text = L"Quorvik Agent stopped: it cannot serve on " + address + L".\n\n" + widenText(why);
    }
    message(text, MB_ICONWARNING | MB_SETFOREGROUND);
    exitStatus = 1;
    PostQuitMessage(1);
  }

  LRESULT handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == taskbarCreated && taskbarCreated != 0) {
      addIcon();
      return 0;
    }
    if (msg == consoleQuery && consoleQuery != 0) return GetConsoleWindow() ? 2 : 1;
    switch (msg) {
      case tray::kIconCallback:
        switch (LOWORD(lParam)) {
          case WM_CONTEXTMENU:
          case NIN_SELECT:
          case NIN_KEYSELECT:
            // Version 4 gives the place in wParam.
            showMenu(POINT{GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam)});
            return 0;
          case WM_RBUTTONUP:
          case WM_LBUTTONUP:
            if (!version4) {
              // Where the version was refused: the pointer's place.
              POINT at;
              GetCursorPos(&at);
              showMenu(at);
            }
            return 0;
        }
        return 0;
      case kListening:
        setState(L"Listening on " + widenText(settings.address));
        return 0;
      case kStopped: {
        std::unique_ptr<std::string> why(reinterpret_cast<std::string*>(lParam));
        stopped(*why);
        return 0;
      }
      case kPairingCode: {
        std::unique_ptr<std::pair<std::string, std::string>> shown(
            reinterpret_cast<std::pair<std::string, std::string>*>(lParam));
        showBalloon(widenText(shown->first), widenText(shown->second));
        return 0;
      }
      case WM_COMMAND:
        switch (LOWORD(wParam)) {
          case tray::copyToken:
            copyToken();
            return 0;
          case tray::pairedSites:
            openPairedSites(agent, font);
            return 0;
          case tray::openLog:
            openLog();
            return 0;
          case tray::startAtSignIn:
            toggleStartAtSignIn();
            return 0;
          case tray::quit:
            removeIcon();
            agent.stop();
        }
        break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      self->hwnd = hwnd;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    return self ? self->handle(msg, wParam, lParam) : DefWindowProcW(hwnd, msg, wParam, lParam);
  }
};

Tray::Tray(TrayAgent& agent, TraySettings settings) : window_(std::make_unique<Window>(agent, std::move(settings))) {
  Window& w = *window_;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = Window::proc;
  type.hInstance = instance;
  type.lpszClassName = tray::kWindowClass;
  RegisterClassExW(&type);
  w.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  w.consoleQuery = RegisterWindowMessageW(tray::kConsoleQuery);
  // A top-level window that is never shown, not a message-only one: only
  // top-level windows hear the TaskbarCreated broadcast.
  CreateWindowExW(0, tray::kWindowClass, kTitle, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, &w);
  // Even a process with higher rights than Explorer's hears it.
  ChangeWindowMessageFilterEx(w.hwnd, w.taskbarCreated, MSGFLT_ALLOW, nullptr);
  w.icon = drawIcon();
  w.font = messageFont();
  w.setState(w.state);
  w.addIcon();
}

Tray::~Tray() {
  if (window_->hwnd) {
    window_->removeIcon();
    DestroyWindow(window_->hwnd);
  }
  if (window_->icon) DestroyIcon(window_->icon);
}

void Tray::showListening() { PostMessageW(window_->hwnd, kListening, 0, 0); }

void Tray::showStopped(const std::string& why) {
  auto* text = new std::string(why);
  if (!PostMessageW(window_->hwnd, kStopped, 0, reinterpret_cast<LPARAM>(text))) delete text;
}

void Tray::showPairingCode(const std::string& title, const std::string& text) {
  auto* shown = new std::pair<std::string, std::string>(title, text);
  if (!PostMessageW(window_->hwnd, kPairingCode, 0, reinterpret_cast<LPARAM>(shown))) delete shown;
}

int Tray::run() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (handlePairedSitesKey(msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return window_->exitStatus;
}

}  // namespace qv
