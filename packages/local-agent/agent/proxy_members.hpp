// The members a page may post to the forwarding proxy, one row each: its
// name, its JSON shape, where its checked value lands and its bounds; and
// the reading of a posted object through the rows.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "agent/proxy_options.hpp"
#include "platform/base/result.hpp"
#include "platform/json/json_reader.hpp"

namespace qv {

struct ProxyRequest;

// The "tls" object as posted: its members only mean something together, so
// they are checked together once every member is read.
struct PostedTls {
  std::optional<bool> Verify;
  std::optional<std::string> Ca, Cert, Key, Pfx, Passphrase;
  std::string unknown;  // the first member no row names
};

inline constexpr std::size_t kPostedMemberCount = 20;

// What the reading of one posted object fills, and the faults it met.
struct MemberReading {
  MemberReading(ProxyRequest& into, ProxyOptions& optionsInto, char* writableText,
                PostedMembers which = PostedMembers::proxy)
      : request(into), options(optionsInto), writable(writableText), members(which) {}
  ProxyRequest& request;
  ProxyOptions& options;
  std::optional<PostedTls> tls;
  // The first value of the wrong type; it does not stop the reading.
  std::string mismatch;
  // Each row's fault, kept until a later value of the member mends it.
  std::array<std::string, kPostedMemberCount> faults{};
  // When the text may be written over: where the last "body" member's bytes
  // were decoded in it.
  char* writable = nullptr;
  std::optional<std::pair<std::size_t, std::size_t>> bodyInText;
  PostedMembers members = PostedMembers::proxy;
};

// Reads the members of the object the cursor is at (any letter case of their
// names, the later winning, objects adding up); a member no row names is
// passed over.
void readPostedMembers(JsonCursor& cursor, MemberReading& reading);

// Once every member is read: the first type mismatch, else the first fault
// in the rows' order, the checks that need several members among them.
Result<void> settlePostedMembers(MemberReading& reading);

}  // namespace qv
