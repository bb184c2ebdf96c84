// Reading a child's pipes to their end, the same on every platform: only the
// kind of asynchronous pipe differs (a descriptor, a Windows handle).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>

#include "platform/base/asio.hpp"

namespace qv {

// Reads the pipe until its end, into `kept`, or dropping what comes when it
// is null. The output has no size limit; it grows a piece at a time.
template <class Pipe>
asio::awaitable<void> readToEnd(Pipe& pipe, std::string* kept) {
  std::string dropped;
  std::string& into = kept ? *kept : dropped;
  const std::size_t piece = kept ? 65536 : 4096;
  for (;;) {
    std::size_t used = kept ? into.size() : 0;
    into.resize(used + piece);
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(into.data() + used, piece),
                                                 asio::as_tuple(asio::use_awaitable));
    into.resize(used + n);
    if (ec) break;  // the end (the child closed its end), or a failure after which nothing more comes
  }
  if (kept && into.capacity() > 2 * into.size() + piece) into.shrink_to_fit();
}

// Standard output into `output` and standard error dropped, both at once so
// that neither pipe fills while the other is read; a pipe absent is skipped.
template <class Pipe>
asio::awaitable<void> readOutputs(std::optional<Pipe>& out, std::optional<Pipe>& err, std::string& output) {
  using namespace asio::experimental::awaitable_operators;
  if (out && err) {
    co_await (readToEnd(*out, &output) && readToEnd(*err, nullptr));
  } else if (out) {
    co_await readToEnd(*out, &output);
  } else if (err) {
    co_await readToEnd(*err, nullptr);
  }
}

}  // namespace qv
