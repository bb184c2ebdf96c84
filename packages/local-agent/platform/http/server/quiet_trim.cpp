// Memory back to the system once the load has fallen.
#include "platform/http/server/quiet_trim.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "platform/base/memory_return.hpp"

namespace qv {

QuietTrim::QuietTrim(asio::io_context& home, std::vector<asio::any_io_executor> threads)
    : home_(home), threads_(std::move(threads)), timer_(home) {
  keepFreeMemoryReturnable();
}

void QuietTrim::begin() { started_.fetch_add(1, std::memory_order_relaxed); }

void QuietTrim::end() { askForTheWindow(); }

void QuietTrim::connectionEnded() { askForTheWindow(); }

// One window at a time. Posting to the home thread wakes it, which would
// cost every request a system call and a second processor; while a window
// runs, an end costs a load of the flag.
void QuietTrim::askForTheWindow() {
  if (pending_.load(std::memory_order_relaxed)) return;
  if (!pending_.exchange(true, std::memory_order_acq_rel)) asio::post(home_, [this] { arm(); });
}

// A quiet second was once the rule, and every request restarted it: a page
// polling health kept the agent at its peak for good. Now the requests
// begun in each window are counted, and memory goes back when they are few
// or fell well below the busiest window since the last trim; a steady heavy
// load is left alone, as what it frees it takes again at once. Requests
// still running (a long stream) hold what they use, and no more.
void QuietTrim::arm() {
  std::uint64_t seen = started_.load(std::memory_order_relaxed);
  timer_.expires_after(kWindow);
  timer_.async_wait([this, seen](error_code ec) {
    if (ec) {
      pending_.store(false, std::memory_order_release);
      return;
    }
    std::uint64_t begun = started_.load(std::memory_order_relaxed) - seen;
    busiest_ = std::max(busiest_, begun);
    if (!loadFell(begun, busiest_)) {
      arm();
      return;
    }
    busiest_ = begun;
    // An end from here on asks for the next window.
    pending_.store(false, std::memory_order_release);
    returnFreeMemory();
    for (auto& thread : threads_) asio::post(thread, [] { returnThreadFreeMemory(); });
  });
}

}  // namespace qv
