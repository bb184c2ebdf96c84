// Drives a running tray twin through its window's messages, as its menu
// and its paired sites window would, and prints what came of it. Every wait
// is bounded; a command that finds nothing in time fails with status 1.
//   tray_probe window PORT            the state in the window's title, once it listens
//   tray_probe console PORT           "console" or "no console", as the twin itself sees it
//   tray_probe token PORT             "Copy pairing token", then the clipboard's text
//   tray_probe sign-in PORT           "Start at sign-in", then the Run entry ("(none)" when gone)
//   tray_probe sites PORT             "Paired sites…", then its rows, one a line
//   tray_probe forget PORT ORIGIN     selects ORIGIN's row, "Forget", then the rows left
//   tray_probe open-log PORT          "Open log", then the title of the window that shows it, which it closes
//   tray_probe quit PORT              "Quit", then the process's exit status
//   tray_probe balloon [MS]           the size of a balloon shown in the notification area, once one is
//                                     (within MS milliseconds, 10000 unless given)
//   tray_probe message                the text of a Quorvik Agent message box, which it then closes
//                                     (status 1 when it stays)
//   tray_probe menu PORT X Y          opens the icon's menu at X,Y (as a right click on the icon does)
//   tray_probe unmenu PORT            closes it
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/desktop/tray_commands.hpp"

namespace {

namespace tray = qv::tray;

std::string narrow(const std::wstring& wide) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), text.data(), n, nullptr, nullptr);
  return text;
}

void print(const std::wstring& line) { std::printf("%s\n", narrow(line).c_str()); }

std::wstring classOf(HWND window) {
  wchar_t name[256];
  int n = GetClassNameW(window, name, 256);
  return std::wstring(name, n > 0 ? std::size_t(n) : 0);
}

std::wstring textOf(HWND window) {
  // WM_GETTEXT is carried across processes; GetWindowText reads another
  // process's controls only through it.
  wchar_t text[1024];
  LRESULT n = SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000,
                                  nullptr)
                  ? LRESULT(std::wcslen(text))
                  : 0;
  return std::wstring(text, std::size_t(n));
}

template <class Find>
HWND waitFor(Find find, int milliseconds = 20000) {
  for (int waited = 0; waited < milliseconds; waited += 50) {
    if (HWND found = find()) return found;
    Sleep(50);
  }
  return nullptr;
}

struct Search {
  std::wstring type, suffix;
  HWND found = nullptr;
};

BOOL CALLBACK matchTopLevel(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  if (classOf(window) != search->type) return TRUE;
  std::wstring title = textOf(window);
  if (title.size() >= search->suffix.size() &&
      title.compare(title.size() - search->suffix.size(), search->suffix.size(), search->suffix) == 0) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND findTopLevel(const std::wstring& type, const std::wstring& titleEnd) {
  Search search{type, titleEnd};
  EnumWindows(matchTopLevel, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The tray window of the twin that listens on the port.
HWND trayWindow(const std::wstring& port) {
  // A minute: a prefix's first program waits for Wine to start its services.
  HWND found = waitFor([&] { return findTopLevel(tray::kWindowClass, L"Listening on 127.0.0.1:" + port); }, 60000);
  if (!found) std::fprintf(stderr, "no tray window listening on port %s\n", narrow(port).c_str());
  return found;
}

void command(HWND window, unsigned id) {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(window, WM_COMMAND, MAKEWPARAM(id, 0), 0, SMTO_ABORTIFHUNG, 10000, &result);
}

HWND sitesWindow(HWND tray) {
  command(tray, tray::pairedSites);
  HWND sites = waitFor([] {
    HWND w = FindWindowW(tray::kSitesWindowClass, nullptr);
    return w && IsWindowVisible(w) ? w : nullptr;
  }, 10000);
  if (!sites) std::fprintf(stderr, "the paired sites window did not open\n");
  return sites;
}

std::vector<std::wstring> rowsOf(HWND sites) {
  HWND list = GetDlgItem(sites, tray::siteList);
  std::vector<std::wstring> rows;
  LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    LRESULT length = SendMessageW(list, LB_GETTEXTLEN, WPARAM(i), 0);
    if (length == LB_ERR) continue;
    std::wstring row(std::size_t(length) + 1, L'\0');
    length = SendMessageW(list, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(row.data()));
    row.resize(length == LB_ERR ? 0 : std::size_t(length));
    rows.push_back(row);
  }
  return rows;
}

std::wstring runEntry() {
  wchar_t value[2048];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Quorvik Agent",
                   RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return L"(none)";
  return value;
}

std::wstring clipboardText() {
  // The twin may still hold the clipboard open a moment.
  for (int i = 0; i < 100; ++i) {
    if (OpenClipboard(nullptr)) {
      std::wstring text;
      if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
          text = chars;
          GlobalUnlock(data);
        }
      }
      CloseClipboard();
      return text;
    }
    Sleep(50);
  }
  return L"";
}

struct Titled {
  std::wstring part;
  HWND found = nullptr;
};

BOOL CALLBACK matchTitlePart(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Titled*>(data);
  if (IsWindowVisible(window) && textOf(window).find(search->part) != std::wstring::npos) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK matchBalloon(HWND window, LPARAM data) {
  if (IsWindowVisible(window) && classOf(window) == L"tooltips_class32" &&
      (GetWindowLongPtrW(window, GWL_STYLE) & TTS_BALLOON)) {
    *reinterpret_cast<HWND*>(data) = window;
    return FALSE;
  }
  return TRUE;
}

int balloon(int milliseconds) {
  HWND shown = waitFor([] {
    HWND found = nullptr;
    EnumWindows(matchBalloon, reinterpret_cast<LPARAM>(&found));
    return found;
  }, milliseconds);
  if (!shown) {
    std::fprintf(stderr, "no balloon came\n");
    return 1;
  }
  RECT box;
  GetWindowRect(shown, &box);
  std::printf("balloon %ldx%ld\n", box.right - box.left, box.bottom - box.top);
  return 0;
}

int openLog(HWND tray) {
  command(tray, tray::openLog);
  HWND shown = waitFor([] {
    Titled search{L"agent.log"};
    EnumWindows(matchTitlePart, reinterpret_cast<LPARAM>(&search));
    return search.found;
  });
  if (!shown) {
    std::fprintf(stderr, "no window shows the log\n");
    return 1;
  }
  print(textOf(shown));
  PostMessageW(shown, WM_CLOSE, 0, 0);
  return 0;
}

BOOL CALLBACK collectText(HWND child, LPARAM data) {
  if (classOf(child) == L"Static") {
    std::wstring text = textOf(child);
    if (!text.empty()) *reinterpret_cast<std::wstring*>(data) += text + L"\n";
  }
  return TRUE;
}

int messageBox() {
  HWND box = waitFor([] { return findTopLevel(L"#32770", L"Quorvik Agent"); });
  if (!box) {
    std::fprintf(stderr, "no message box came\n");
    return 1;
  }
  std::wstring text;
  EnumChildWindows(box, collectText, reinterpret_cast<LPARAM>(&text));
  print(text);
  // As its OK button would; again while it stays, as a box still being
  // made may miss the first.
  for (int waited = 0; waited < 10000 && IsWindow(box); waited += 50) {
    if (waited % 1000 == 0) PostMessageW(box, WM_COMMAND, IDOK, 0);
    Sleep(50);
  }
  if (IsWindow(box)) {
    std::fprintf(stderr, "the message box stayed\n");
    return 1;
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring what = argc > 1 ? argv[1] : L"";
  if (what == L"message") return messageBox();
  if (what == L"balloon") return balloon(argc > 2 ? _wtoi(argv[2]) : 10000);
  if (argc < 3) {
    std::fprintf(stderr, "usage: tray_probe COMMAND PORT [...]\n");
    return 2;
  }
  HWND window = trayWindow(argv[2]);
  if (!window) return 1;

  if (what == L"window") {
    print(textOf(window));
  } else if (what == L"console") {
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, RegisterWindowMessageW(tray::kConsoleQuery), 0, 0, SMTO_ABORTIFHUNG, 5000, &answer);
    print(answer == 1 ? L"no console" : answer == 2 ? L"console" : L"no answer");
  } else if (what == L"token") {
    // Something else on the clipboard first, so that a copy that did
    // nothing shows.
    if (OpenClipboard(nullptr)) {
      EmptyClipboard();
      CloseClipboard();
    }
    command(window, tray::copyToken);
    print(clipboardText());
  } else if (what == L"sign-in") {
    command(window, tray::startAtSignIn);
    print(runEntry());
  } else if (what == L"sites" || what == L"forget") {
    HWND sites = sitesWindow(window);
    if (!sites) return 1;
    if (what == L"forget") {
      if (argc < 4) return 2;
      std::wstring origin = std::wstring(argv[3]) + L"\t";
      auto rows = rowsOf(sites);
      std::size_t row = 0;
      while (row < rows.size() && rows[row].compare(0, origin.size(), origin) != 0) ++row;
      if (row == rows.size()) {
        std::fprintf(stderr, "no row of that origin\n");
        return 1;
      }
      HWND list = GetDlgItem(sites, tray::siteList);
      SendMessageW(list, LB_SETCURSEL, row, 0);
      // As the list tells its window of a click on a row.
      SendMessageW(sites, WM_COMMAND, MAKEWPARAM(tray::siteList, LBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
      HWND forget = GetDlgItem(sites, tray::forgetSite);
      if (!IsWindowEnabled(forget)) {
        std::fprintf(stderr, "Forget stayed disabled with a row selected\n");
        return 1;
      }
      SendMessageW(sites, WM_COMMAND, MAKEWPARAM(tray::forgetSite, BN_CLICKED), reinterpret_cast<LPARAM>(forget));
    }
    for (const auto& row : rowsOf(sites)) print(row);
    PostMessageW(sites, WM_COMMAND, MAKEWPARAM(tray::closeSites, BN_CLICKED), 0);
  } else if (what == L"open-log") {
    return openLog(window);
  } else if (what == L"quit") {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) {
      std::fprintf(stderr, "cannot open the twin's process\n");
      return 1;
    }
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(tray::quit, 0), 0);
    if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) {
      std::fprintf(stderr, "the twin did not end on Quit\n");
      return 1;
    }
    DWORD status = 0;
    GetExitCodeProcess(process, &status);
    std::printf("exit %lu\n", static_cast<unsigned long>(status));
  } else if (what == L"menu") {
    if (argc < 5) return 2;
    int x = _wtoi(argv[3]), y = _wtoi(argv[4]);
    PostMessageW(window, tray::kIconCallback, MAKEWPARAM(x, y), MAKELPARAM(WM_CONTEXTMENU, tray::kIconId));
  } else if (what == L"unmenu") {
    PostMessageW(window, WM_CANCELMODE, 0, 0);
  } else {
    std::fprintf(stderr, "unknown command\n");
    return 2;
  }
  return 0;
}
