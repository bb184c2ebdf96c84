// The connections of one io thread that wait for a request, longest waiting
// first, so that when descriptors run out the oldest can make room.
#pragma once

#include <cstddef>

namespace qv {

class IdleConnections {
 public:
  // A connection that can be listed; it leaves the list when it goes.
  class Member {
   public:
    // Closes the connection's socket, which frees its descriptor at once.
    virtual void shed() = 0;

   protected:
    Member() = default;
    ~Member() {
      if (list_) list_->leave(*this);
    }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    friend class IdleConnections;
    IdleConnections* list_ = nullptr;
    Member *older_ = nullptr, *newer_ = nullptr;
  };

  IdleConnections() = default;
  // Members may outlive the list, when their context goes after it.
  ~IdleConnections() {
    while (oldest_) leave(*oldest_);
  }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // As the newest; on the list's own thread only, as every call here.
  void enter(Member& member);
  // Nothing when it is not listed (it was shed, or never entered).
  void leave(Member& member);
  // Sheds the oldest: an eighth of them, at least one and at most 32, as a
  // few descriptors let the accept go on and the rest may be wanted again.
  // Returns how many went.
  std::size_t shedOldest();
  std::size_t size() const { return size_; }

 private:
  Member *oldest_ = nullptr, *newest_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qv
