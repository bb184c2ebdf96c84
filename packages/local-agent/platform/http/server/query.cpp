// Reading a parameter from a URL query string.
#include "platform/http/server/query.hpp"

#include <algorithm>

#include "platform/base/percent.hpp"

namespace qv {

namespace {

constexpr std::size_t kMaxPairs = 10000;

}  // namespace

std::string queryValue(std::string_view query, std::string_view name) {
  // Too many pairs: a flood, not a request; nothing of it is read.
  if (static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1 > kMaxPairs) return {};
  std::string key, value;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!percentDecode(rawKey, key, true) || !percentDecode(rawValue, value, true)) continue;
    if (key == name) return value;
  }
  return {};
}

}  // namespace qv
