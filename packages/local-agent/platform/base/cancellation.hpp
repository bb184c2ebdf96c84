// A request to stop, made once and kept: the work it concerns listens for it
// while it waits, and looks at it before it starts anew. For one thread.
#pragma once

#include <functional>
#include <utility>

namespace qv {

class Cancellation {
 public:
  bool requested() const { return requested_; }

  // Calls the listener, if there is one, once.
  void request() {
    if (requested_) return;
    requested_ = true;
    if (auto listener = std::exchange(listener_, nullptr)) listener();
  }

  // The listener is called when cancellation is requested, at once if it
  // was already; it takes the place of any listener before it.
  void listen(std::function<void()> listener) {
    if (auto start = std::exchange(start_, nullptr)) start();
    if (requested_) {
      listener();
      return;
    }
    listener_ = std::move(listener);
  }
  void stopListening() { listener_ = nullptr; }

  // What finds out whether to cancel, started by the first listen rather
  // than at once: the work to be cancelled gets going first.
  void startOnFirstListen(std::function<void()> start) { start_ = std::move(start); }

 private:
  bool requested_ = false;
  std::function<void()> listener_, start_;
};

}  // namespace qv
