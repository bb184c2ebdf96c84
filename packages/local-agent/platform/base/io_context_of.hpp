// The io_context behind an executor. What is kept per thread (a connection
// pool, the curl engine) lives on that context, and an executor of another
// kind must be refused rather than cast.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <utility>

namespace qv {

// Null when the executor runs its work on another kind of context.
inline boost::asio::io_context* ioContextOf(const boost::asio::any_io_executor& executor) {
  using Plain = boost::asio::io_context::executor_type;
  using Tracked = std::decay_t<decltype(boost::asio::require(std::declval<Plain>(),
                                                             boost::asio::execution::outstanding_work.tracked))>;
  if (auto* plain = executor.target<Plain>()) return &plain->context();
  if (auto* tracked = executor.target<Tracked>()) return &tracked->context();
  return nullptr;
}

}  // namespace qv
