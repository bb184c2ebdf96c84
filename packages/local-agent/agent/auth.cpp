// The pairing-token check in front of the endpoints that act for the user:
// the printed token, or a kept pairing's token from its own origin.
#include <chrono>

#include "agent/agent_server.hpp"
#include "platform/base/sha256.hpp"
#include "platform/http/server/reply_shapes.hpp"

namespace qv {

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at, so the reply time does not tell how much matched.
  volatile unsigned char diff = 0;
  // XOR is zero just for equal bytes and OR never clears a bit, so one mismatch keeps diff nonzero
  // to the end: "ab" against "ac" gives 0, then 0x62 ^ 0x63 = 1.
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {

// X-QV-Token wins, and Authorization is read when that is empty. The "Bearer " prefix is matched
// exactly, case and space included, so "bearer abc" counts as no token.
std::string_view suppliedToken(const Request& request) {
  std::string_view supplied = request.header("X-QV-Token");
  if (supplied.empty()) {
    std::string_view authorization = request.header("Authorization");
    constexpr std::string_view bearer = "Bearer ";
    if (authorization.starts_with(bearer)) supplied = authorization.substr(bearer.size());
  }
  return supplied;
}

constexpr std::size_t kPairingTokenSize = 64;

std::int64_t unixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

AgentServer::Caller AgentServer::identifyCaller(const Request& request) const {
  std::string_view supplied = suppliedToken(request);
  // Safe to ask before the empty check because Token is never empty: an absent token differs from
  // it in length.
  if (constantTimeEquals(supplied, Token)) return {CallerKind::printedToken, {}};
  if (supplied.empty()) return {CallerKind::refused, "no token"};
  // Another length is turned away before any hashing, and before the store takes its mutex and
  // perhaps reads its file.
  if (supplied.size() != kPairingTokenSize) return {CallerKind::refused, "a wrong token"};
  // The store holds hashes, so the token is hashed first. This call also records an admitted use,
  // so it is more than a query.
  switch (Kept->use(sha256Hex(supplied), request.header("Origin"), unixMs())) {
    case KeptPairings::Use::admitted: return {CallerKind::pairing, {}};
    case KeptPairings::Use::otherOrigin: return {CallerKind::refused, "a pairing of another origin"};
    case KeptPairings::Use::forgotten: return {CallerKind::refused, "a forgotten pairing"};
    case KeptPairings::Use::lapsed: return {CallerKind::refused, "a pairing unused for 90 days"};
    case KeptPairings::Use::unknown: break;
  }
  return {CallerKind::refused, "a wrong token"};
}

asio::awaitable<void> AgentServer::refuseCaller(ReplyWriter& reply, const Request& request,
                                                std::string_view why) const {
  // The precise reason goes to the refusal log alone; the reply below reads the same for each
  // reason.
  Refusals->note(why, request.path, request.header("Origin"));
  JsonObject refusal;
  refusal.add("error", "Unauthorized. Missing or invalid X-QV-Token header.")
      .add("hint", "Pair this browser session using the token printed in your local-agent console.");
  co_await writeJsonReply(reply, 401, refusal);
}

Handler AgentServer::authMiddleware(Handler next) const {
  // The coroutine reaches this and next through the closure, so the handler and the AgentServer
  // must both outlive a running request.
  return [this, next = std::move(next)](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
    Caller caller = identifyCaller(request);
    if (caller.kind != CallerKind::refused) {
      co_await next(reply, request);
      co_return;
    }
    co_await refuseCaller(reply, request, caller.refusal);
  };
}

}  // namespace qv
