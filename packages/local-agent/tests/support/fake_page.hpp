// A page that leaves when the test says so, and tells how its watch ended.
#pragma once

#include <string>

#include "platform/base/wakeup.hpp"
#include "platform/http/page_watch.hpp"

namespace qvtest {

class FakePage final : public qv::PageWatch {
 public:
  explicit FakePage(const boost::asio::any_io_executor& executor) : leave_(executor) {}
  void leave() { leave_.wake(); }
  boost::asio::awaitable<void> pageLeft() override {
    watching = true;
    auto [ec] = co_await leave_.wait();
    watching = false;
    ended = ec ? "cancelled" : "left";
  }
  bool watching = false;
  std::string ended;  // "left", or "cancelled" when the work ended first

 private:
  qv::Wakeup leave_;
};

}  // namespace qvtest
