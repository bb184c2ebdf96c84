// The time limit of the socket operations of one connection or exchange.
#include "platform/http/deadline.hpp"

namespace qv {

Deadline::Deadline(const asio::any_io_executor& executor) : timer_(executor), state_(std::make_shared<State>()) {
  state_->timer = &timer_;
}

Deadline::~Deadline() {
  state_->timer = nullptr;
  state_->socket = nullptr;
  timer_.cancel();
}

void Deadline::arm(const std::shared_ptr<State>& state) {
  State& s = *state;
  s.armedFor = s.limit;
  s.waiting = true;
  s.timer->expires_at(s.limit);
  s.timer->async_wait([state, generation = ++s.generation](error_code ec) {
    State& s = *state;
    if (generation != s.generation) return;  // superseded by a re-arm
    s.waiting = false;
    if (ec || !s.timer || !s.active) return;  // the next operation arms its own
    if (Clock::now() < s.limit) {
      arm(state);
      return;
    }
    s.cancelled = true;
    s.expired = true;
    error_code ignored;
    if (s.socket) s.socket->cancel(ignored);
  });
}

}  // namespace qv
