// The current user's proxy settings, as the system reports them, for each
// hop: WinHttpGetIEProxyConfigForCurrentUser, and WinHttpGetProxyForUrl for
// an automatic configuration.
#include <windows.h>
#include <winhttp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/base/side_context.hpp"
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
  // An automatic configuration that gave nothing is not asked again for a
  // while: each try asks the network again (DHCP and DNS for detection, the
  // script's server for a script), and the hops would wait in line for it.
  Clock::time_point detectionFailedAt{}, scriptFailedAt{};
  bool detectionFailed = false, scriptFailed = false;
  std::wstring failedScript;
};

constexpr auto kDetectionRetry = std::chrono::minutes(5);
constexpr auto kScriptRetry = std::chrono::minutes(1);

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

// What of the settings' automatic configuration is worth asking now.
struct Automatic {
  bool detect = false;
  bool script = false;
};

Automatic automaticToAsk(const UserSettings& s) {
  SettingsCache& c = cache();
  std::lock_guard guard(c.lock);
  const auto now = Clock::now();
  Automatic a;
  a.detect = s.autoDetect && !(c.detectionFailed && now - c.detectionFailedAt < kDetectionRetry);
  a.script = !s.autoConfigUrl.empty() &&
             !(c.scriptFailed && c.failedScript == s.autoConfigUrl && now - c.scriptFailedAt < kScriptRetry);
  return a;
}

void noteOutcome(const UserSettings& s, Automatic asked, bool failed) {
  SettingsCache& c = cache();
  std::lock_guard guard(c.lock);
  const auto now = Clock::now();
  if (asked.detect) {
    c.detectionFailed = failed;
    c.detectionFailedAt = now;
  }
  if (asked.script) {
    c.scriptFailed = failed;
    c.scriptFailedAt = now;
    c.failedScript = s.autoConfigUrl;
  }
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
  // Asked again here, in line: a hop that waited behind one that failed
  // does not try the same again.
  const Automatic ask = automaticToAsk(s);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (ask.detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (ask.script) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = s.autoConfigUrl.c_str();
  }
  if (options.dwFlags == 0) return std::nullopt;
  options.fAutoLogonIfChallenged = TRUE;
  // The script sees the URL without its credentials.
  const std::wstring wideUrl = widenText(url.wire);
  WINHTTP_PROXY_INFO info{};
  const bool found = WinHttpGetProxyForUrl(session, wideUrl.c_str(), &options, &info) != FALSE;
  noteOutcome(s, ask, !found);
  if (!found) return std::nullopt;
  std::string list = narrowText(takeText(info.lpszProxy));
  std::string bypass = narrowText(takeText(info.lpszProxyBypass));
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || list.empty()) return std::string();
  if (systemBypassNames(bypass, url.scheme, url.host, url.port)) return std::string();
  return systemProxyForScheme(list, url.scheme);
}

// Where automatic configurations are worked out: a thread of their own, so
// that a slow script server holds no io thread.
asio::io_context& resolver() {
  static asio::io_context& context = startSideContext(1, "proxy settings: ");
  return context;
}

// The same on the resolver's thread. Its parameters are copies in its own
// frame, as the hop may be gone before it ends. (A coroutine lambda with the
// same captures, spawned here, crashed the Windows build on the next hop.)
asio::awaitable<std::optional<std::string>> automaticProxyAway(UserSettings settings, TargetUrl url) {
  co_return automaticProxy(settings, url);
}

}  // namespace

bool systemHasProxySettings() { return true; }

asio::awaitable<std::string> systemProxyFor(const TargetUrl& url) {
  UserSettings settings = currentSettings();
  const Automatic ask = automaticToAsk(settings);
  if (ask.detect || ask.script) {
    auto found = co_await asio::co_spawn(resolver(), automaticProxyAway(settings, url), asio::use_awaitable);
    if (found) co_return *found;
  }
  co_return fixedProxy(settings, url);
}

}  // namespace qv
