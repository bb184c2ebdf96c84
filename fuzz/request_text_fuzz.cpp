// What the server reads of a request line beyond the grammar: the target's
// parts, the version named and the connection tokens. Path cleaning and
// routing, and the query rule, have targets of their own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/percent.hpp"
#include "platform/http/http_tokens.hpp"
#include "platform/http/server/request_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::validPercentEscapes(text);
  for (std::string_view method : {"GET", "CONNECT"}) {
    if (auto parts = qv::splitTarget(method, text)) {
      // The parts are pieces of the target, the query after its path.
      auto inside = [&](std::string_view part) {
        return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
      };
      if (!inside(parts->path) || !inside(parts->query)) __builtin_trap();
      if (!parts->query.empty() && parts->query.data() < parts->path.data() + parts->path.size()) __builtin_trap();
    }
  }
  std::size_t minorAt = 0;
  if (qv::classifyVersion(text, minorAt) == qv::VersionKind::laterMinor && minorAt >= text.size()) __builtin_trap();
  qv::validHostHeader(text);
  qv::hasToken(text, "close");
  return 0;
}
