// The relay tickets: what an open of a target hands the page, to be traded
// once, by the page's own origin and within their lifetime, for the relay.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/http/websocket/ws_relay.hpp"
#include "platform/http/websocket/ws_side.hpp"

namespace qv {

// A target whose handshake is complete, as the open hands it over.
struct OpenedTarget {
  std::unique_ptr<WsSide> side;
  std::string protocol;  // the subprotocol the target chose; empty: none
};

class RelayTickets {
 public:
  static constexpr std::chrono::milliseconds kLifetime{30000};

  explicit RelayTickets(std::chrono::milliseconds lifetime = kLifetime) : lifetime_(lifetime) {}
  RelayTickets(const RelayTickets&) = delete;
  RelayTickets& operator=(const RelayTickets&) = delete;

  // The relay begins here: what the target sends from now on is kept for
  // the page. The ticket is 192 random bits as hex; empty when the system's
  // random source failed (the target is then closed). A ticket not taken
  // within the lifetime closes its target. Any thread.
  std::string issue(std::string origin, OpenedTarget target, RelayLimits limits);

  struct Taken {
    WsRelay relay;
    std::string protocol;
  };
  struct TakeOutcome {
    std::optional<Taken> taken;
    std::string_view refusal;  // why not, when not
  };
  // The ticket's relay, once, for the origin that asked for it. Any thread.
  TakeOutcome take(std::string_view ticket, std::string_view origin);

  std::size_t waiting() const;

 private:
  struct Entry;
  void expire(const std::string& key, std::uint64_t serial);

  std::chrono::milliseconds lifetime_;
  mutable std::mutex mutex_;
  // Keyed by the ticket's SHA-256: a lookup compares no byte of the ticket itself.
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
  std::uint64_t nextSerial_ = 0;
};

}  // namespace qv
