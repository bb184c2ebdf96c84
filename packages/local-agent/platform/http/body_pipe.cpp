// A response body sent on as it arrives.
#include "platform/http/body_pipe.hpp"

namespace qv {

BodyPipe::BodyPipe(const asio::any_io_executor& executor, std::size_t limit)
    : limit_(limit), handlerWake_(executor), clientWake_(executor) {}

void BodyPipe::begin(StreamHead head) {
  head_ = std::move(head);
  begun_ = true;
  handlerWake_.wake();
}

void BodyPipe::arrived() {
  if (!text_.empty()) handlerWake_.wake();
}

asio::awaitable<void> BodyPipe::room() {
  while (full() && !abandoned_) {
    auto [ec] = co_await clientWake_.wait();
    if (ec) co_return;
  }
}

void BodyPipe::whenRoom(std::function<void()> resume) {
  if (!full() || abandoned_) {
    resume();
    return;
  }
  resume_ = std::move(resume);
}

asio::awaitable<bool> BodyPipe::waitForHead() {
  while (!begun_ && !closed_) {
    auto [ec] = co_await handlerWake_.wait();
    if (ec) break;
  }
  co_return begun_;
}

asio::awaitable<void> BodyPipe::waitForBytes() {
  while (text_.empty() && !closed_) {
    auto [ec] = co_await handlerWake_.wait();
    if (ec) co_return;
  }
}

std::vector<std::string> BodyPipe::take() {
  std::vector<std::string> pieces = text_.takePieces();
  wakeClient();
  return pieces;
}

void BodyPipe::close() {
  closed_ = true;
  handlerWake_.wake();
}

void BodyPipe::abandon() {
  abandoned_ = true;
  text_.clear();
  wakeClient();
}

void BodyPipe::wakeClient() {
  clientWake_.wake();
  if (resume_ && (!full() || abandoned_)) std::exchange(resume_, nullptr)();
}

}  // namespace qv
