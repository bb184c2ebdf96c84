// The relay between a page's WebSocket and a target's: every message both
// ways, piece by piece, with a bound on what is held per direction, and the
// closing handshakes carried across.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/http/websocket/ws_side.hpp"

namespace qv {

struct RelayLimits {
  // One message, either way; a longer one closes both sides with 1009.
  std::uint64_t maxMessageBytes = std::uint64_t{16} << 20;
  // Nothing crossed for this long closes both sides with 1000; zero: never.
  std::chrono::milliseconds idleTimeout{0};
};

// A relay begins when the target is open: what the target sends from then on
// is kept (up to maxMessageBytes) until the page joins. Copies share one
// relay; it lives on until both sides are done, whatever holds it.
class WsRelay {
 public:
  WsRelay(std::unique_ptr<WsSide> target, RelayLimits limits);

  // The page's side: the kept messages go to it, then everything both ways.
  // Once, and not after expire().
  void join(std::unique_ptr<WsSide> page);
  // The page will not come: the target is closed with 1001.
  void expire();

  // Relays that have begun and whose sides are not all done, in the process.
  static std::size_t running();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// What a relay holds per direction before it stops reading the faster side.
inline constexpr std::size_t kRelayHeldBound = 1 << 20;
// The largest piece moved in one write.
inline constexpr std::size_t kRelayPiece = 64 * 1024;

}  // namespace qv
