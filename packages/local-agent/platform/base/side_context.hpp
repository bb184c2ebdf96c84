// An io_context run by threads of its own, for work that must not hold an io
// thread (children, calls that block). Made once and never destroyed: its
// threads run until the process ends.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <thread>

#include "platform/base/log.hpp"

namespace qv {

// An exception that escapes a handler costs that handler only: it is logged
// after `logPrefix`, and the thread goes back to running.
inline boost::asio::io_context& startSideContext(int threads, std::string logPrefix) {
  auto* made = new boost::asio::io_context(threads);
  for (int i = 0; i < threads; ++i) {
    std::thread([made, logPrefix] {
      auto work = boost::asio::make_work_guard(*made);
      for (;;) {
        try {
          made->run();
          return;
        } catch (const std::exception& e) {
          logLine(logPrefix + e.what());
        }
      }
    }).detach();
  }
  return *made;
}

}  // namespace qv
