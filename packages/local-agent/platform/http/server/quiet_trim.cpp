// Memory back to the system once the server has been quiet for a moment.
#include "platform/http/server/quiet_trim.hpp"

#include <boost/asio/post.hpp>

#include "platform/base/memory_return.hpp"

namespace qv {

QuietTrim::QuietTrim(asio::io_context& home, std::vector<asio::any_io_executor> threads)
    : home_(home), threads_(std::move(threads)), timer_(home) {
  keepFreeMemoryReturnable();
}

void QuietTrim::begin() {
  started_.fetch_add(1, std::memory_order_relaxed);
  inProgress_.fetch_add(1, std::memory_order_relaxed);
}

void QuietTrim::end() {
  if (inProgress_.fetch_sub(1, std::memory_order_acq_rel) == 1) askForTheWait();
}

void QuietTrim::connectionEnded() {
  if (inProgress_.load(std::memory_order_acquire) == 0) askForTheWait();
}

// One wait at a time. Posting to the home thread wakes it, which cost every
// request that left the server idle a system call and a second processor;
// a request that ends while the wait is pending only puts it off, which the
// wait sees in the count of requests begun.
void QuietTrim::askForTheWait() {
  if (!pending_.exchange(true, std::memory_order_acq_rel)) asio::post(home_, [this] { arm(); });
}

// Trims when no request began while the timer waited; one that came and
// went meanwhile puts the trim off by another wait.
void QuietTrim::arm() {
  std::uint64_t seen = started_.load(std::memory_order_relaxed);
  timer_.expires_after(kQuietFor);
  timer_.async_wait([this, seen](error_code ec) {
    if (!ec && started_.load(std::memory_order_relaxed) != seen) {
      arm();
      return;
    }
    pending_.store(false, std::memory_order_release);
    // A request still running asks for the wait again when it ends.
    if (ec || inProgress_.load(std::memory_order_acquire) != 0) return;
    returnFreeMemory();
    for (auto& thread : threads_) asio::post(thread, [] { returnThreadFreeMemory(); });
  });
}

}  // namespace qv
