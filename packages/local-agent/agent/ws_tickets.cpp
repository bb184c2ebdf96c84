// The relay tickets: issued with their relay begun, taken once, expired by a
// timer on the target's executor.
#include "agent/ws_tickets.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/base/ascii.hpp"
#include "platform/base/random.hpp"
#include "platform/base/sha256.hpp"

namespace qv {

struct RelayTickets::Entry {
  Entry(WsRelay r, std::string o, std::string p, asio::any_io_executor executor)
      : relay(std::move(r)), origin(std::move(o)), protocol(std::move(p)), timer(std::move(executor)) {}
  WsRelay relay;
  std::string origin, protocol;
  asio::steady_timer timer;
  std::uint64_t serial = 0;
};

std::string RelayTickets::issue(std::string origin, OpenedTarget target, RelayLimits limits) {
  std::array<unsigned char, 24> bytes{};
  bool random = fillRandom(bytes);
  auto executor = target.side->executor();
  WsRelay relay(std::move(target.side), limits);
  if (!random) {
    relay.expire();
    return {};
  }
  std::string ticket;
  for (unsigned char b : bytes) appendHex(ticket, b, 2);
  std::string key = sha256Hex(ticket);
  auto entry = std::make_shared<Entry>(std::move(relay), std::move(origin), std::move(target.protocol), executor);
  {
    std::lock_guard lock(mutex_);
    entry->serial = ++nextSerial_;
    entries_[key] = entry;
  }
  // The timer is the target's executor's, and armed there.
  asio::post(executor, [this, entry, key] {
    entry->timer.expires_after(lifetime_);
    entry->timer.async_wait([this, key, serial = entry->serial](error_code ec) {
      if (!ec) expire(key, serial);
    });
  });
  return ticket;
}

void RelayTickets::expire(const std::string& key, std::uint64_t serial) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second->serial != serial) return;
    entry = std::move(found->second);
    entries_.erase(found);
  }
  entry->relay.expire();
}

RelayTickets::TakeOutcome RelayTickets::take(std::string_view ticket, std::string_view origin) {
  if (ticket.empty()) return {std::nullopt, "No relay ticket."};
  std::string key = sha256Hex(ticket);
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return {std::nullopt, "Unknown, used or expired relay ticket."};
    // A page of another origin that learnt the ticket cannot spend it for
    // the one that asked.
    if (found->second->origin != origin) return {std::nullopt, "The relay ticket belongs to another origin."};
    entry = std::move(found->second);
    entries_.erase(found);
  }
  asio::post(entry->timer.get_executor(), [entry] { entry->timer.cancel(); });
  return {Taken{entry->relay, entry->protocol}, {}};
}

std::size_t RelayTickets::waiting() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace qv
