// No system proxy settings here: the environment's variables are the settings.
#include "platform/http/client/system_proxy.hpp"

namespace qv {

bool systemHasProxySettings() { return false; }

asio::awaitable<std::string> systemProxyFor(const TargetUrl&) { co_return std::string(); }

}  // namespace qv
