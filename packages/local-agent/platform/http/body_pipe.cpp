// A response body sent on as it arrives.
#include "platform/http/body_pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

BodyPipe::BodyPipe(const asio::any_io_executor& executor, std::size_t limit)
    : limit_(limit), handlerWake_(executor), clientWake_(executor) {}

void BodyPipe::begin(StreamHead head) {
  head_ = std::move(head);
  begun_ = true;
  wakeHandler();
}

void BodyPipe::arrived() {
  if (!text_.empty()) wakeHandler();
}

asio::awaitable<void> BodyPipe::room() {
  while (full() && !abandoned_) {
    clientWaiting_ = true;
    clientWake_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await clientWake_.async_wait(kTuple);
    clientWaiting_ = false;
  }
}

void BodyPipe::whenRoom(std::function<void()> resume) {
  if (!full() || abandoned_) {
    resume();
    return;
  }
  resume_ = std::move(resume);
}

asio::awaitable<void> BodyPipe::sleepHandler() {
  handlerWaiting_ = true;
  handlerWake_.expires_at(std::chrono::steady_clock::time_point::max());
  co_await handlerWake_.async_wait(kTuple);
  handlerWaiting_ = false;
}

asio::awaitable<bool> BodyPipe::waitForHead() {
  while (!begun_ && !closed_) co_await sleepHandler();
  co_return begun_;
}

asio::awaitable<void> BodyPipe::waitForBytes() {
  while (text_.empty() && !closed_) co_await sleepHandler();
}

std::vector<std::string> BodyPipe::take() {
  std::vector<std::string> pieces = text_.takePieces();
  wakeClient();
  return pieces;
}

void BodyPipe::close() {
  closed_ = true;
  wakeHandler();
}

void BodyPipe::abandon() {
  abandoned_ = true;
  text_.clear();
  wakeClient();
}

void BodyPipe::wakeHandler() {
  if (handlerWaiting_) handlerWake_.cancel();
}

void BodyPipe::wakeClient() {
  if (clientWaiting_) clientWake_.cancel();
  if (resume_ && (!full() || abandoned_)) std::exchange(resume_, nullptr)();
}

}  // namespace qv
