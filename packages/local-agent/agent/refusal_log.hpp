// Log lines that say why a request was refused, folded so that a page that
// keeps trying costs one line a second per reason.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(1);

  // Logs the refusal unless this reason was logged within the last second;
  // a logged line counts the ones folded since the one before.
  void note(std::string_view reason, std::string_view route, std::string_view origin);

  // The line to log for the refusal at that moment, if any.
  std::optional<std::string> fold(std::string_view reason, std::string_view route, std::string_view origin,
                                  Clock::time_point now);

 private:
  struct Kind {
    Clock::time_point logged;
    long folded = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace qv
