// The relay: for each direction a reader that takes pieces from one side into
// a lane and a writer that hands them to the other, each on its own side's
// executor, the lane between them under a lock, as the sides may live on
// different io threads. A full lane stops its reader: the faster side's
// socket fills and TCP slows its sender.
#include "platform/http/websocket/ws_relay.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/log.hpp"

namespace qv {

namespace {

namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

// How long a side has to answer a close before its connection is dropped:
// a page that left must end the target's connection at once, and a polite
// peer answers within a millisecond on the machine.
constexpr auto kCloseGrace = std::chrono::milliseconds(50);

std::atomic<std::size_t> runningRelays{0};

// One waiter's wake-up, given from any thread; a word given while nobody
// waits is kept for the next wait, so none is lost between a waiter's look
// at the lane and its wait.
class Signal {
 public:
  auto wait() {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [held, executor] { asio::post(executor, [held] { std::move (*held)(); }); };
          std::unique_lock lock(mutex_);
          if (told_) {
            told_ = false;
            lock.unlock();
            resume();
            return;
          }
          waiter_ = std::move(resume);
        },
        asio::use_awaitable);
  }

  void notify() {
    std::function<void()> waiter;
    {
      std::lock_guard lock(mutex_);
      if (waiter_)
        waiter = std::exchange(waiter_, nullptr);
      else
        told_ = true;
    }
    if (waiter) waiter();
  }

 private:
  std::mutex mutex_;
  std::function<void()> waiter_;
  bool told_ = false;
};

struct Piece {
  std::string bytes;
  bool binary = false;
  bool done = false;
};

// One direction: what its reader took and its writer has not yet written.
struct Lane {
  std::deque<Piece> pieces;
  std::size_t held = 0;
  std::size_t bound = std::numeric_limits<std::size_t>::max();  // the reader waits at it
  std::optional<WsCloseReason> closeAfter;  // the source's close, once what is held is written
  std::optional<WsCloseReason> closeNow;    // a close that drops what is held
  bool sinkGone = false;                    // the writer is done
  Signal toReader, toWriter;
};

bool isClosed(const error_code& ec) { return ec == websocket::error::closed; }

}  // namespace

struct WsRelay::State : std::enable_shared_from_this<WsRelay::State> {
  std::mutex mutex;
  std::unique_ptr<WsSide> target, page;
  RelayLimits limits;
  Lane up;    // page to target
  Lane down;  // target to page
  bool joined = false, expired = false;
  int targetRunning = 0, pageRunning = 0;  // each side's reader and writer
  bool pageDone = false;
  std::atomic<Clock::rep> lastCrossed{0};
  std::unique_ptr<asio::steady_timer> idleTimer;

  ~State() { --runningRelays; }

  void crossed() { lastCrossed.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // Both sides get this close, whatever either lane holds.
  void closeBoth(const WsCloseReason& why) {
    {
      std::lock_guard lock(mutex);
      if (!up.closeNow) up.closeNow = why;
      if (!down.closeNow) down.closeNow = why;
    }
    up.toWriter.notify();
    down.toWriter.notify();
    up.toReader.notify();
    down.toReader.notify();
  }

  asio::awaitable<void> read(WsSide& from, Lane& lane, bool fromPage) {
    from.setMessageLimit(limits.maxMessageBytes);
    auto buffer = std::make_unique<char[]>(kRelayPiece);
    for (;;) {
      bool stop = false;
      for (;;) {
        {
          std::lock_guard lock(mutex);
          if (lane.sinkGone || lane.closeNow) stop = true;
          if (stop || lane.held < lane.bound) break;
        }
        co_await lane.toReader.wait();
      }
      if (stop) break;
      error_code ec;
      WsPiece piece = co_await from.readSome({buffer.get(), kRelayPiece}, ec);
      if (ec) {
        readEnded(from, lane, fromPage, ec);
        break;
      }
      if (piece.bytes == 0 && !piece.messageDone) continue;
      bool overflow = false;
      {
        std::lock_guard lock(mutex);
        if (lane.sinkGone || lane.closeNow) break;
        // Before the page comes, what the target sends is kept up to one
        // message's bound; past it the relay cannot keep its word.
        if (!fromPage && !joined && lane.held + piece.bytes > limits.maxMessageBytes) {
          overflow = true;
        } else {
          // A piece that the writer has not taken yet takes the next of its
          // message while it has room: TCP brings a large message in parts,
          // and each write is a frame and a system call on the other side.
          Piece* last = lane.pieces.empty() ? nullptr : &lane.pieces.back();
          if (last && !last->done && last->bytes.size() + piece.bytes <= kRelayPiece) {
            last->bytes.append(buffer.get(), piece.bytes);
            last->done = piece.messageDone;
          } else {
            lane.pieces.push_back(Piece{std::string(buffer.get(), piece.bytes), piece.binary, piece.messageDone});
          }
          lane.held += piece.bytes;
        }
      }
      if (overflow) {
        closeBoth({1009, "the target sent more than " + std::to_string(limits.maxMessageBytes) +
                             " bytes before the page came"});
        break;
      }
      lane.toWriter.notify();
    }
  }

  void readEnded(WsSide& from, Lane& lane, bool fromPage, const error_code& ec) {
    if (ec == websocket::error::message_too_big) {
      closeBoth({1009, "a message over " + std::to_string(limits.maxMessageBytes) + " bytes"});
      return;
    }
    WsCloseReason why;
    if (isClosed(ec)) {
      why = from.closeReason();
    } else {
      // The page may not be handed the code of a connection that ended
      // without a close (1006): it gets 1011 and the cause.
      why.code = 1011;
      why.reason = std::string(fromPage ? "the page's" : "the target's") +
                   " connection ended without a closing handshake: " + ec.message();
    }
    {
      std::lock_guard lock(mutex);
      if (!lane.closeAfter) lane.closeAfter = std::move(why);
    }
    lane.toWriter.notify();
  }

  asio::awaitable<void> write(WsSide& to, Lane& lane) {
    for (;;) {
      Piece piece;
      std::optional<WsCloseReason> close;
      for (;;) {
        {
          std::lock_guard lock(mutex);
          if (lane.closeNow) {
            close = lane.closeNow;
            lane.pieces.clear();
            lane.held = 0;
            break;
          }
          if (!lane.pieces.empty()) {
            piece = std::move(lane.pieces.front());
            lane.pieces.pop_front();
            break;
          }
          if (lane.closeAfter) {
            close = lane.closeAfter;
            break;
          }
        }
        co_await lane.toWriter.wait();
      }
      if (close) {
        co_await closeWithin(to, *close);
        break;
      }
      error_code ec;
      co_await to.writeSome(piece.bytes, piece.binary, piece.done, ec);
      {
        std::lock_guard lock(mutex);
        lane.held -= piece.bytes.size();
      }
      lane.toReader.notify();
      if (ec) break;
      crossed();
    }
    {
      std::lock_guard lock(mutex);
      lane.sinkGone = true;
    }
    lane.toReader.notify();
  }

  // A side that does not answer the close soon is dropped.
  static asio::awaitable<void> closeWithin(WsSide& side, const WsCloseReason& why) {
    asio::steady_timer grace(co_await asio::this_coro::executor, kCloseGrace);
    grace.async_wait([&side](error_code ec) {
      if (!ec) side.abort();
    });
    error_code ec;
    co_await side.close(why, ec);
    grace.cancel();
    // The timer's cancelled wait still holds the side: it must run before
    // the side can go, which a turn of the loop gives it.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  asio::awaitable<void> watchIdle() {
    const auto idle = std::chrono::duration_cast<Clock::duration>(limits.idleTimeout);
    for (;;) {
      Clock::time_point last{Clock::duration(lastCrossed.load(std::memory_order_relaxed))};
      idleTimer->expires_at(last + idle);
      co_await idleTimer->async_wait(asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lock(mutex);
        if (pageDone) co_return;
      }
      Clock::time_point now = Clock::now();
      Clock::time_point latest{Clock::duration(lastCrossed.load(std::memory_order_relaxed))};
      if (now - latest >= idle) {
        closeBoth({1000, "idle for " + std::to_string(limits.idleTimeout.count()) + " ms"});
        co_return;
      }
    }
  }

  // A side whose reader and writer are both done is dropped on its own
  // executor, where its connection lives.
  void sideDone(bool pageSide) {
    std::unique_ptr<WsSide> side;
    {
      std::lock_guard lock(mutex);
      int& count = pageSide ? pageRunning : targetRunning;
      if (--count > 0) return;
      side = std::move(pageSide ? page : target);
      if (pageSide) pageDone = true;
    }
    auto executor = side->executor();
    asio::post(executor, [self = shared_from_this(), side = std::move(side), pageSide]() mutable {
      side->abort();
      side.reset();
      if (pageSide && self->idleTimer) self->idleTimer->cancel();
    });
  }

  void spawn(WsSide& side, bool pageSide, asio::awaitable<void> work) {
    asio::co_spawn(side.executor(), std::move(work),
                   [self = shared_from_this(), pageSide](std::exception_ptr failure) {
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         logLine(std::string("websocket relay: ") + e.what());
                       }
                     }
                     self->sideDone(pageSide);
                   });
  }
};

WsRelay::WsRelay(std::unique_ptr<WsSide> target, RelayLimits limits) : state_(std::make_shared<State>()) {
  ++runningRelays;
  State& s = *state_;
  s.limits = limits;
  s.target = std::move(target);
  s.targetRunning = 2;
  s.up.bound = kRelayHeldBound;
  WsSide& side = *s.target;
  s.spawn(side, false, s.read(side, s.down, false));
  s.spawn(side, false, s.write(side, s.up));
}

void WsRelay::join(std::unique_ptr<WsSide> page) {
  State& s = *state_;
  WsSide* side = page.get();
  {
    std::lock_guard lock(s.mutex);
    s.page = std::move(page);
    s.joined = true;
    s.pageRunning = 2;
    s.down.bound = kRelayHeldBound;
  }
  s.down.toReader.notify();
  s.crossed();
  s.spawn(*side, true, s.read(*side, s.up, true));
  s.spawn(*side, true, s.write(*side, s.down));
  if (s.limits.idleTimeout.count() > 0) {
    s.idleTimer = std::make_unique<asio::steady_timer>(side->executor());
    asio::co_spawn(side->executor(), s.watchIdle(), [self = state_](std::exception_ptr) {});
  }
}

void WsRelay::expire() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.expired = true;
    if (!s.up.closeNow) s.up.closeNow = WsCloseReason{1001, "the page did not come for the relay"};
  }
  s.up.toWriter.notify();
}

std::size_t WsRelay::running() { return runningRelays.load(); }

}  // namespace qv
