// The current user's proxy settings, as the system reports them, for each
// hop: WinHttpGetIEProxyConfigForCurrentUser, and WinHttpGetProxyForUrl for
// an automatic configuration.
#include <windows.h>
#include <winhttp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/log.hpp"
#include "platform/base/wide_text.hpp"
#include "platform/http/client/system_proxy.hpp"
#include "platform/http/client/system_proxy_rules.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

struct UserSettings {
  bool autoDetect = false;
  std::wstring autoConfigUrl;
  std::string proxy, bypass;  // the fixed proxy and its bypass list
};

std::wstring takeText(LPWSTR text) {
  std::wstring out = text ? text : L"";
  if (text) GlobalFree(text);
  return out;
}

UserSettings readUserSettings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
  UserSettings s;
  s.autoDetect = config.fAutoDetect != FALSE;
  s.autoConfigUrl = takeText(config.lpszAutoConfigUrl);
  s.proxy = narrowText(takeText(config.lpszProxy));
  s.bypass = narrowText(takeText(config.lpszProxyBypass));
  return s;
}

// The settings change (a VPN, a new network) while the agent runs: they are
// read again after a few seconds, not for every hop.
struct SettingsCache {
  std::mutex lock;
  UserSettings settings;
  Clock::time_point readAt{};
  bool read = false;
  // Detection that found no script is not tried again for a while: each try
  // asks the network (DHCP, DNS) again.
  Clock::time_point detectionFailedAt{};
  bool detectionFailed = false;
};

SettingsCache& cache() {
  static SettingsCache* made = new SettingsCache;
  return *made;
}

UserSettings currentSettings() {
  SettingsCache& c = cache();
  std::lock_guard guard(c.lock);
  if (!c.read || Clock::now() - c.readAt > std::chrono::seconds(5)) {
    c.settings = readUserSettings();
    c.readAt = Clock::now();
    c.read = true;
  }
  return c.settings;
}

bool detectionFailedRecently() {
  SettingsCache& c = cache();
  std::lock_guard guard(c.lock);
  return c.detectionFailed && Clock::now() - c.detectionFailedAt < std::chrono::minutes(5);
}

void noteDetection(bool failed) {
  SettingsCache& c = cache();
  std::lock_guard guard(c.lock);
  c.detectionFailed = failed;
  c.detectionFailedAt = Clock::now();
}

std::string fixedProxy(const UserSettings& s, const TargetUrl& url) {
  if (s.proxy.empty() || systemBypassNames(s.bypass, url.scheme, url.host, url.port)) return {};
  return systemProxyForScheme(s.proxy, url.scheme);
}

// What an automatic configuration says for the URL: a proxy, "" for direct,
// or nothing when there is no configuration to be had. Blocks: it may fetch
// the script and runs it.
std::optional<std::string> automaticProxy(const UserSettings& s, const TargetUrl& url) {
  static HINTERNET session = [] {
    HINTERNET made = WinHttpOpen(L"quorvik-agent", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0);
    // A script server that does not answer holds no hop for long.
    if (made) WinHttpSetTimeouts(made, 5000, 5000, 5000, 5000);
    return made;
  }();
  if (!session) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  const bool detect = s.autoDetect && !detectionFailedRecently();
  if (detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!s.autoConfigUrl.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = s.autoConfigUrl.c_str();
  }
  if (options.dwFlags == 0) return std::nullopt;
  options.fAutoLogonIfChallenged = TRUE;
  // The script sees the URL without its credentials.
  const std::wstring wideUrl = widenText(url.wire);
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session, wideUrl.c_str(), &options, &info)) {
    DWORD error = GetLastError();
    if (detect && s.autoConfigUrl.empty() && error == ERROR_WINHTTP_AUTODETECTION_FAILED) noteDetection(true);
    return std::nullopt;
  }
  if (detect) noteDetection(false);
  std::string list = narrowText(takeText(info.lpszProxy));
  std::string bypass = narrowText(takeText(info.lpszProxyBypass));
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || list.empty()) return std::string();
  if (systemBypassNames(bypass, url.scheme, url.host, url.port)) return std::string();
  return systemProxyForScheme(list, url.scheme);
}

// Where automatic configurations are worked out: a thread of their own, so
// that a slow script server holds no io thread.
asio::io_context& resolver() {
  static asio::io_context* context = [] {
    auto* made = new asio::io_context(1);
    std::thread([made] {
      auto work = asio::make_work_guard(*made);
      for (;;) {
        try {
          made->run();
          return;
        } catch (const std::exception& e) {
          logLine(std::string("proxy settings: ") + e.what());
        }
      }
    }).detach();
    return made;
  }();
  return *context;
}

}  // namespace

asio::awaitable<std::string> systemProxyFor(const TargetUrl& url) {
  UserSettings settings = currentSettings();
  // Detection that failed a moment ago is not asked again (a script URL is:
  // the system keeps what it fetched).
  if (!settings.autoConfigUrl.empty() || (settings.autoDetect && !detectionFailedRecently())) {
    auto found = co_await asio::co_spawn(
        resolver(),
        [&settings, &url]() -> asio::awaitable<std::optional<std::string>> {
          co_return automaticProxy(settings, url);
        },
        asio::use_awaitable);
    if (found) co_return *found;
  }
  co_return fixedProxy(settings, url);
}

}  // namespace qv
