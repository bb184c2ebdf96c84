// The proxy the system's own settings give a hop, when neither the page nor
// the environment chose one. Windows: the current user's settings, a fixed
// proxy (per scheme, with its bypass list) or automatic configuration (a
// script, or detection) asked for each hop's URL. Elsewhere: none.
#pragma once

#include <string>

#include "platform/base/asio.hpp"
#include "platform/http/client/target_url.hpp"

namespace qv {

// Whether this system has proxy settings of its own to ask.
bool systemHasProxySettings();

// The proxy as a URL for libcurl, or empty for a direct connection. An
// automatic configuration is worked out away from the caller's thread (it
// may fetch a script); one that fails falls back to the fixed proxy, if any.
asio::awaitable<std::string> systemProxyFor(const TargetUrl& url);

}  // namespace qv
