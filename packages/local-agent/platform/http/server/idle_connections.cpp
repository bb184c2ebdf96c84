// The list of connections waiting for a request, oldest first.
#include "platform/http/server/idle_connections.hpp"

#include <algorithm>

namespace qv {

// Keeps a doubly linked list whose links live in the members, so entering and leaving allocate
// nothing. Entering again moves a member to the newest end.
void IdleConnections::enter(Member& member) {
  if (member.list_) member.list_->leave(member);
  member.list_ = this;
  member.older_ = newest_;
  member.newer_ = nullptr;
  (newest_ ? newest_->newer_ : oldest_) = &member;
  newest_ = &member;
  ++size_;
}

void IdleConnections::leave(Member& member) {
  if (member.list_ != this) return;
  (member.older_ ? member.older_->newer_ : oldest_) = member.newer_;
  (member.newer_ ? member.newer_->older_ : newest_) = member.older_;
  member.list_ = nullptr;
  member.older_ = member.newer_ = nullptr;
  --size_;
}

std::size_t IdleConnections::shedOldest() {
  // 100 listed shed 12, 5 shed 1, and an empty list none.
  std::size_t count = std::min<std::size_t>(size_, std::clamp<std::size_t>(size_ / 8, 1, 32));
  for (std::size_t i = 0; i < count; ++i) {
    Member& member = *oldest_;
    // Unlinked first, so oldest_ has moved on before shed() runs.
    leave(member);
    member.shed();
  }
  return count;
}

}  // namespace qv
