// The pending pairings and the bounds on asking for them.
#include "agent/pending_pairings.hpp"

#include <algorithm>

#include "agent/agent_server.hpp"

namespace qv {

void PendingPairings::dropExpired(Clock::time_point now) {
  std::erase_if(pending_, [&](const Pending& p) { return p.expires <= now; });
  // Only recent asks matter to the interval; older ones would only pile up.
  std::erase_if(lastAsk_, [&](const auto& entry) { return now - entry.second >= kAskInterval; });
}

PendingPairings::Clock::duration PendingPairings::ask(std::string origin, std::string name, std::string id,
                                                      std::string code, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  dropExpired(now);
  if (auto last = lastAsk_.find(origin); last != lastAsk_.end()) return last->second + kAskInterval - now;
  if (shownAny_ && now - lastShown_ < kShowInterval) return lastShown_ + kShowInterval - now;
  std::erase_if(pending_, [&](const Pending& p) { return p.origin == origin; });
  if (pending_.size() >= kMostPending) {
    auto first = std::min_element(pending_.begin(), pending_.end(),
                                  [](const Pending& a, const Pending& b) { return a.expires < b.expires; });
    return first->expires - now;
  }
  lastAsk_[origin] = now;
  lastShown_ = now;
  shownAny_ = true;
  pending_.push_back({std::move(id), std::move(origin), std::move(name), std::move(code), now + kLifetime, kTries});
  return Clock::duration::zero();
}

PendingPairings::Confirmation PendingPairings::confirm(std::string_view id, std::string_view origin,
                                                       std::string_view code, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  dropExpired(now);
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == id; });
  if (it == pending_.end()) return {Verdict::gone, 0, {}};
  // Another origin's page learns nothing and costs the asker no try.
  if (it->origin != origin) return {Verdict::otherOrigin, 0, {}};
  if (constantTimeEquals(code, it->code)) {
    Confirmation done{Verdict::confirmed, it->triesLeft, std::move(it->name)};
    pending_.erase(it);
    return done;
  }
  int left = --it->triesLeft;
  if (left == 0) pending_.erase(it);
  return {Verdict::wrongCode, left, {}};
}

}  // namespace qv
