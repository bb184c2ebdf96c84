// Memory back to the system once the server has been quiet for a moment.
#include "platform/http/server/quiet_trim.hpp"

#include <boost/asio/post.hpp>

#include "platform/base/memory_return.hpp"

namespace qv {

QuietTrim::QuietTrim(asio::io_context& home) : home_(home), timer_(home) { keepFreeMemoryReturnable(); }

void QuietTrim::begin() {
  started_.fetch_add(1, std::memory_order_relaxed);
  inProgress_.fetch_add(1, std::memory_order_relaxed);
}

void QuietTrim::end() {
  if (inProgress_.fetch_sub(1, std::memory_order_acq_rel) == 1) asio::post(home_, [this] { arm(); });
}

void QuietTrim::connectionEnded() {
  if (inProgress_.load(std::memory_order_acquire) == 0) asio::post(home_, [this] { arm(); });
}

// Trims when no request ran while the timer waited; a request that came and
// went meanwhile puts the trim off by another wait.
void QuietTrim::arm() {
  if (armed_) return;
  armed_ = true;
  std::uint64_t seen = started_.load(std::memory_order_relaxed);
  timer_.expires_after(kQuietFor);
  timer_.async_wait([this, seen](error_code ec) {
    armed_ = false;
    if (ec || inProgress_.load(std::memory_order_acquire) != 0) return;
    if (started_.load(std::memory_order_relaxed) != seen) {
      arm();
      return;
    }
    returnFreeMemory();
  });
}

}  // namespace qv
