// Refusals logged, one line a second per reason at most.
#include "agent/refusal_log.hpp"

#include "platform/base/log.hpp"
#include "platform/base/text_quote.hpp"

namespace qv {

std::optional<std::string> RefusalLog::fold(std::string_view reason, std::string_view route, std::string_view origin,
                                            Clock::time_point now) {
  long folded = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = kinds_.find(reason);
    if (it == kinds_.end()) {
      kinds_.emplace(std::string(reason), Kind{now, 0});
    } else if (now - it->second.logged < kInterval) {
      ++it->second.folded;
      return std::nullopt;
    } else {
      folded = it->second.folded;
      it->second = Kind{now, 0};
    }
  }
  // The route and the origin are the page's own text: quoted, so that no
  // byte of theirs can move the console's cursor or fake a line.
  std::string line = "Refused " + quoteText(route) + " from origin " + quoteText(origin) + ": " + std::string(reason);
  if (folded > 0) line += " (and " + std::to_string(folded) + " more like it since the last such line)";
  return line;
}

void RefusalLog::note(std::string_view reason, std::string_view route, std::string_view origin) {
  if (auto line = fold(reason, route, origin, Clock::now())) logLine(*line);
}

}  // namespace qv
