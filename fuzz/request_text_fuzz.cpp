// What the router and the process endpoints read of a request line: path
// cleaning and matching, re-encoding, and the query rule.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/percent.hpp"
#include "platform/http/server/query.hpp"
#include "platform/http/server/request_line.hpp"
#include "platform/http/http_tokens.hpp"
#include "platform/http/server/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string cleaned = qv::cleanPath(text);
  // Cleaning is idempotent and always gives a rooted path.
  if (cleaned.empty() || cleaned[0] != '/' || qv::cleanPath(cleaned) != cleaned) __builtin_trap();
  std::string escaped = qv::escapedPath(text);
  qv::pathMatches(escaped, "/api/process/list");
  qv::validPercentEscapes(text);
  qv::queryValue(text, "pid");
  qv::Request request;
  qv::splitTarget("GET", text, request);
  std::size_t minorAt = 0;
  if (qv::classifyVersion(text, minorAt) == qv::VersionKind::laterMinor && minorAt >= text.size()) __builtin_trap();
  qv::hasToken(text, "close");
  return 0;
}
