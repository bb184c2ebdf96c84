// Listening and accepting: the io threads, each with its own context, and
// the loop that hands each accepted connection to one of them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include "platform/base/log.hpp"
#include "platform/base/text_quote.hpp"
#include "platform/http/server/connection.hpp"
#include "platform/http/server/http_server.hpp"
#include "platform/http/server/idle_connections.hpp"
#include "platform/http/server/listen_address.hpp"
#include "platform/http/socket_options.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The process or the system is out of descriptors (on Windows, out of
// the buffers a socket needs).
bool isOutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// Failures that a later accept may not meet again: out of descriptors, a
// peer that left before it was taken, an interrupted call.
bool isTemporaryAcceptError(const error_code& ec) {
  namespace e = asio::error;
  return isOutOfDescriptors(ec) || ec == e::interrupted || ec == e::connection_reset ||
         ec == e::connection_aborted || ec == e::try_again || ec == e::would_block || ec == e::timed_out;
}

std::string formatDelay(std::chrono::milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  if (d.count() >= 1000) return std::to_string(d.count() / 1000.0) + "s";
  return std::to_string(d.count()) + "ms";
}

// Accepted connections on their way to one io thread. The thread makes each
// connection itself, so that what the connection allocates lives in that
// thread's heap; the accepting thread, which does nothing else, keeps only
// what the reactor keeps of every socket it saw (a small state each, pooled
// for reuse), packed together. Interleaved with a burst's connections those
// states held a page each of the burst's memory after it was freed. So the
// way over allocates nothing per connection: a ring of slots made at start,
// and one post for all that wait.
class Handoff {
 public:
  Handoff(asio::any_io_executor executor, const Handler& handler, const ServerSettings& settings,
          ConnectionShares shares)
      : executor_(std::move(executor)), handler_(handler), settings_(settings), shares_(shares), slots_(kSlots) {
    shares_.idle = &idle_;
  }

  // Closes the oldest idle connections of the thread, on the thread; how many went.
  asio::awaitable<std::size_t> shedIdle() {
    co_return co_await asio::co_spawn(
        executor_, [this]() -> asio::awaitable<std::size_t> { co_return idle_.shedOldest(); }, asio::use_awaitable);
  }

  // False when the ring is full: the io thread has yet to take what waits.
  bool hand(tcp::socket& socket, Clock::time_point accepted) {
    std::lock_guard lock(mutex_);
    if (count_ == kSlots) return false;
    slots_[(first_ + count_) % kSlots].emplace(Accepted{std::move(socket), accepted});
    ++count_;
    if (!posted_) {
      posted_ = true;
      asio::post(executor_, [this] { take(); });
    }
    return true;
  }

 private:
  struct Accepted {
    tcp::socket socket;
    Clock::time_point at;
  };
  static constexpr std::size_t kSlots = 512;

  void take() {
    std::vector<Accepted> taken;  // on this thread's heap
    {
      std::lock_guard lock(mutex_);
      taken.reserve(count_);
      for (; count_ > 0; --count_, first_ = (first_ + 1) % kSlots) {
        taken.push_back(std::move(*slots_[first_]));
        slots_[first_].reset();
      }
      posted_ = false;
    }
    for (auto& [socket, at] : taken) {
      auto conn = std::make_shared<Connection>(std::move(socket), handler_, settings_, shares_);
      asio::co_spawn(executor_, [conn, accepted = at]() -> asio::awaitable<void> { co_await conn->run(accepted); },
                     asio::detached);
    }
  }

  asio::any_io_executor executor_;
  const Handler& handler_;
  const ServerSettings& settings_;
  ConnectionShares shares_;
  IdleConnections idle_;  // on executor_'s thread only
  std::mutex mutex_;
  std::vector<std::optional<Accepted>> slots_;
  std::size_t first_ = 0, count_ = 0;
  bool posted_ = false;
};

// Accepts until accepting fails for good; gives that failure's text.
asio::awaitable<std::string> acceptLoop(tcp::acceptor& acceptor, const std::vector<asio::any_io_executor>& workers,
                                        std::vector<std::unique_ptr<Handoff>>& handoffs, const std::string& address) {
  auto executor = co_await asio::this_coro::executor;
  std::size_t next = 0;
  std::chrono::milliseconds delay{0};
  asio::steady_timer pause(executor);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(workers[next], tuple);
    if (ec) {
      // Out of descriptors, the connections that wait for a request make
      // room, the longest waiting first, and the accept goes on at once: a
      // flood of idle connections must not keep health out.
      if (isOutOfDescriptors(ec)) {
        std::size_t shed = 0;
        for (auto& handoff : handoffs) shed += co_await handoff->shedIdle();
        if (shed > 0) continue;
      }
      if (isTemporaryAcceptError(ec)) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2;
        if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
        logLine("http: Accept error: accept tcp " + address + ": accept: " + systemErrorText(ec) + "; retrying in " +
                formatDelay(delay));
        pause.expires_after(delay);
        co_await pause.async_wait(tuple);
        continue;
      }
      co_return "accept tcp " + address + ": accept: " + systemErrorText(ec);
    }
    delay = std::chrono::milliseconds(0);
    setCloseOnExec(socket.native_handle());
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // A full ring waits a moment for its io thread; the connection waits with it.
    for (auto accepted = Clock::now(); !handoffs[next]->hand(socket, accepted);) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(tuple);
    }
    next = (next + 1) % workers.size();
  }
}

// Runs the context, polling for a while after each event before it sleeps:
// a hop waits twice per exchange (for the target's answer, then for the
// page's next request), both mostly come within a few tens of microseconds,
// and falling asleep and being woken costs more than that on many machines.
void runPollingBeforeSleep(asio::io_context& context, std::chrono::microseconds window) {
  auto until = Clock::now() + window;
  while (!context.stopped()) {
    if (context.poll() > 0) {
      until = Clock::now() + window;
    } else if (Clock::now() >= until) {
      context.run_one();
      until = Clock::now() + window;
    } else {
      // Whatever else wants this processor goes first: polling must not
      // slow the page or the target down where they share it.
      std::this_thread::yield();
    }
  }
}

}  // namespace

std::string listenAndServe(const std::string& host, const std::string& portText, Handler handler,
                           const ServerSettings& settings) {
  auto port = resolvePort(host, portText);
  if (!port) return port.error();
  std::string address = host + ":" + portText;

  // One single-threaded context per thread: a connection lives on one thread,
  // so nothing about it needs a lock or a strand.
  unsigned threads = std::max(1u, settings.threads);
  // Before the contexts: a connection that goes with its context gives its part back.
  HeadBudget headBudget(settings.unfinishedHeadsBudget);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::any_io_executor> executors;
  for (unsigned i = 0; i < threads; ++i) {
    // A socket is only ever used on its own context's thread, so its
    // operations need no lock; posts from other threads stay locked.
    contexts.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    executors.push_back(contexts.back()->get_executor());
  }
  asio::io_context ioc(1);
  tcp::acceptor acceptor(ioc);
  error_code ec;
  auto ip = asio::ip::make_address_v4(host, ec);
  if (ec) return "listen tcp: address " + address + ": " + systemErrorText(ec);
  tcp::endpoint endpoint(ip, *port);
  if (acceptor.open(tcp::v4(), ec); ec) return "listen tcp " + address + ": socket: " + systemErrorText(ec);
  setCloseOnExec(acceptor.native_handle());
  setExclusivePort(acceptor);
  if (acceptor.bind(endpoint, ec); ec) return "listen tcp " + address + ": bind: " + systemErrorText(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return "listen tcp " + address + ": listen: " + systemErrorText(ec);
  if (settings.onListening) settings.onListening();

  std::string failure;
  QuietTrim quietTrim(ioc, executors);
  const ConnectionShares shares{.quietTrim = &quietTrim, .headBudget = &headBudget};  // each Handoff adds its idle list
  std::vector<std::unique_ptr<Handoff>> handoffs;
  for (auto& e : executors) handoffs.push_back(std::make_unique<Handoff>(e, handler, settings, shares));
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        failure = co_await acceptLoop(acceptor, executors, handoffs, address);
        for (auto& c : contexts) c->stop();
      },
      asio::detached);
  // An exception that escapes a completion handler costs that handler only;
  // the thread goes back to serving.
  auto window = std::thread::hardware_concurrency() > 1 ? settings.pollBeforeSleep : std::chrono::microseconds(0);
  auto serve = [window](asio::io_context& context) {
    auto work = asio::make_work_guard(context);
    for (;;) {
      try {
        if (window.count() > 0) {
          runPollingBeforeSleep(context, window);
        } else {
          context.run();
        }
        return;
      } catch (const std::exception& e) {
        logLine(std::string("http: io thread: ") + e.what());
      }
    }
  };
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back(serve, std::ref(*contexts[i]));
  ioc.run();
  for (auto& w : workers) w.join();
  return failure.empty() ? "server stopped" : failure;
}

}  // namespace qv
