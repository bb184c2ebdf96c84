// Memory that the connections reading a request head draw on together, so
// that many unfinished heads hold no more than it between them.
#pragma once

#include <atomic>
#include <cstddef>

namespace qv {

class HeadBudget {
 public:
  explicit HeadBudget(std::size_t bytes) : left_(static_cast<std::ptrdiff_t>(bytes)) {}
  HeadBudget(const HeadBudget&) = delete;
  HeadBudget& operator=(const HeadBudget&) = delete;

  // One connection's part of the budget; without a budget it always holds.
  class Hold {
   public:
    explicit Hold(HeadBudget* budget) : budget_(budget) {}
    ~Hold() { holdOnly(0); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Makes the part `bytes`, larger or smaller; false, keeping the part it
    // had, when the budget lacks the difference.
    bool holdOnly(std::size_t bytes) {
      if (!budget_ || bytes == held_) return true;
      auto more = static_cast<std::ptrdiff_t>(bytes) - static_cast<std::ptrdiff_t>(held_);
      if (budget_->left_.fetch_sub(more, std::memory_order_relaxed) < more) {
        budget_->left_.fetch_add(more, std::memory_order_relaxed);
        return false;
      }
      held_ = bytes;
      return true;
    }

   private:
    HeadBudget* budget_;
    std::size_t held_ = 0;
  };

 private:
  std::atomic<std::ptrdiff_t> left_;
};

}  // namespace qv
