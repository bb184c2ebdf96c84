// The pairings a page asked for and the user has not confirmed yet: their
// codes, their two minutes, their five tries and the bounds on asking.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class PendingPairings {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kLifetime = std::chrono::minutes(2);
  static constexpr int kTries = 5;
  static constexpr std::size_t kMostPending = 8;
  // Per origin, so that a page cannot keep the console scrolling.
  static constexpr Clock::duration kAskInterval = std::chrono::seconds(2);
  // Across origins: one console line a second at most.
  static constexpr Clock::duration kShowInterval = std::chrono::seconds(1);

  // Zero when the ask was taken (replacing the origin's earlier one, whose
  // code is void then); else how long to wait before asking again.
  Clock::duration ask(std::string origin, std::string name, std::string id, std::string code, Clock::time_point now);

  enum class Verdict { confirmed, wrongCode, gone, otherOrigin };
  struct Confirmation {
    Verdict verdict = Verdict::gone;
    int triesLeft = 0;
    std::string name;  // when confirmed
  };
  // A right code ends the pending pairing; a wrong one costs a try, and the
  // last try ends it too.
  Confirmation confirm(std::string_view id, std::string_view origin, std::string_view code, Clock::time_point now);

 private:
  struct Pending {
    std::string id, origin, name, code;
    Clock::time_point expires;
    int triesLeft = kTries;
  };
  void dropExpired(Clock::time_point now);

  std::mutex mutex_;
  std::vector<Pending> pending_;
  std::map<std::string, Clock::time_point, std::less<>> lastAsk_;
  Clock::time_point lastShown_{};
  bool shownAny_ = false;
};

}  // namespace qv
