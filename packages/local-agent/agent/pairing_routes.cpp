// The pairing endpoints: a page asks, the user reads the code on the console
// and the page confirms it; the kept pairings are listed and forgotten.
#include <chrono>
#include <cstdio>
#include <optional>
#include <array>
#include <map>
#include <string>

#include "agent/agent_server.hpp"
#include "agent/pairing_secrets.hpp"
#include "platform/base/log.hpp"
#include "platform/base/sha256.hpp"
#include "platform/http/server/reply_shapes.hpp"
#include "platform/json/json_reader.hpp"

namespace qv {

namespace {

constexpr std::size_t kBodyBound = 4096;
constexpr std::size_t kMostNameCharacters = 100;

std::int64_t unixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> replyError(ReplyWriter& reply, int status, std::string_view error) {
  JsonObject object;
  object.add("error", error);
  co_await writeJsonReply(reply, status, object);
}

struct Refusal {
  int status;
  std::string_view error;
};


// A pairing body: one small JSON object whose members are texts.
struct PostedTexts {
  std::optional<Refusal> refusal;
  std::map<std::string, std::string> texts;
};

asio::awaitable<PostedTexts> readPostedTexts(Request& request) {
  std::string text;
  std::array<char, 1024> piece{};
  for (;;) {
    error_code ec;
    std::size_t n = co_await request.readBody(piece, ec);
    if (ec) co_return PostedTexts{Refusal{400, "The request body could not be read"}, {}};
    if (n == 0) break;
    if (text.size() + n > kBodyBound) co_return PostedTexts{Refusal{413, "The request body is too large"}, {}};
    text.append(piece.data(), n);
  }
  JsonValueScanner scanner;
  scanner.feed(text);
  JsonCursor cursor(text);
  if (scanner.finish() != JsonValueScanner::State::done || cursor.peek() != JsonCursor::Kind::object)
    co_return PostedTexts{Refusal{400, "The request body is not a JSON object"}, {}};
  PostedTexts posted;
  std::string name;
  cursor.beginObject();
  while (cursor.nextMember(name)) {
    if (cursor.peek() != JsonCursor::Kind::string) {
      cursor.skipValue();
      continue;
    }
    posted.texts[name] = cursor.readString();
  }
  cursor.finish();
  if (cursor.failed()) co_return PostedTexts{Refusal{400, "The request body is not a JSON object"}, {}};
  co_return posted;
}

// Shown on the user's console: no control character that could move the
// cursor or fake a line, and no direction override that could reorder it.
bool isShowableName(std::string_view name) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto b = static_cast<unsigned char>(name[i]);
    if ((b & 0xC0) != 0x80) ++characters;
    if (b < 0x20 || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xA0) return false;  // C1
    if (b == 0xE2 && i + 2 < name.size()) {
      auto b1 = static_cast<unsigned char>(name[i + 1]), b2 = static_cast<unsigned char>(name[i + 2]);
      if (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) return false;  // U+202A to U+202E
      if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return false;  // U+2066 to U+2069
    }
  }
  return characters <= kMostNameCharacters;
}

void showOnConsole(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

namespace {

// The checks every pairing route makes first: the agent's own Host, and for
// asking and confirming an origin that may call the agent at all.
struct GateRefusal {
  int status;
  std::string_view error;
  std::string_view logReason;  // empty: the cross-origin wrapper has logged it
};

std::optional<GateRefusal> pairingGate(const AgentServer& server, const Request& request, bool needsOrigin) {
  if (request.header("Host") != server.OwnHost)
    return GateRefusal{403, "The Host header does not name this agent's own address and port",
                       "a Host that is not the agent's own address"};
  if (!needsOrigin) return std::nullopt;
  std::string_view origin = request.header("Origin");
  if (origin.empty()) return GateRefusal{403, "Pairing needs the page's Origin header", "a pairing without an Origin"};
  if (!isAllowedOrigin(origin, server.DevMode)) return GateRefusal{403, "This origin may not pair with the agent", {}};
  return std::nullopt;
}

// Not a coroutine: the refusal's work is handed back to await, or nothing.
std::optional<asio::awaitable<void>> gateReply(const AgentServer& server, ReplyWriter& reply, const Request& request,
                                               bool needsOrigin, std::string_view method) {
  if (auto refused = pairingGate(server, request, needsOrigin)) {
    if (!refused->logReason.empty()) server.Refusals->note(refused->logReason, request.path, request.header("Origin"));
    return replyError(reply, refused->status, refused->error);
  }
  if (!method.empty() && request.method != method) return replyError(reply, 405, "Method not allowed");
  return std::nullopt;
}

std::string callerOrigin(const AgentServer::Caller& caller, const Request& request) {
  // The printed token sees every origin's pairings; a pairing its own origin's.
  return caller.kind == AgentServer::CallerKind::printedToken ? std::string() : std::string(request.header("Origin"));
}

}  // namespace

asio::awaitable<void> AgentServer::handlePair(ReplyWriter& reply, Request& request) const {
  if (auto refused = gateReply(*this, reply, request, true, "POST")) co_return co_await std::move(*refused);
  PostedTexts posted = co_await readPostedTexts(request);
  if (posted.refusal) co_return co_await replyError(reply, posted.refusal->status, posted.refusal->error);
  auto name = posted.texts.find("name");
  if (name == posted.texts.end()) co_return co_await replyError(reply, 400, "The body needs a \"name\" text");
  if (!isShowableName(name->second))
    co_return co_await replyError(reply, 400, "The \"name\" must be at most 100 characters, none of them control characters");
  auto id = randomHexText(16);
  auto code = randomPairingCode();
  if (!id || !code) co_return co_await replyError(reply, 500, "The system random source failed");
  std::string origin(request.header("Origin"));
  std::string line = "Pairing request from " + origin + " (\"" + name->second + "\"): code " + spacedPairingCode(*code) +
                     ", valid for 2 minutes";
  std::string logged = "Pairing request from " + origin + " (\"" + name->second + "\"), valid for 2 minutes";
  auto wait = Pending->ask(origin, name->second, *id, *code, PendingPairings::Clock::now());
  if (wait > PendingPairings::Clock::duration::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    reply.header().set("Retry-After", std::to_string((ms + 999) / 1000));
    JsonObject object;
    object.add("error", "Too many pairing requests; ask again after the time in Retry-After").add("retryAfterMs", static_cast<std::int64_t>(ms));
    co_return co_await writeJsonReply(reply, 429, object);
  }
  showOnConsole(line);
  logLine(logged);
  if (OnPairingCode) {
    // The shell's showing is a courtesy beside the console's line: its failure
    // costs the page nothing.
    try {
      OnPairingCode(PairingAsk{origin, name->second, spacedPairingCode(*code)});
    } catch (const std::exception& e) {
      logLine(std::string("The pairing code could not be shown: ") + e.what());
    }
  }
  JsonObject object;
  object.add("expiresInMs", static_cast<std::int64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(PendingPairings::kLifetime).count()))
      .add("pairing", *id);
  co_await writeJsonReply(reply, 202, object);
}

asio::awaitable<void> AgentServer::handlePairConfirm(ReplyWriter& reply, Request& request) const {
  if (auto refused = gateReply(*this, reply, request, true, "POST")) co_return co_await std::move(*refused);
  PostedTexts posted = co_await readPostedTexts(request);
  if (posted.refusal) co_return co_await replyError(reply, posted.refusal->status, posted.refusal->error);
  auto id = posted.texts.find("pairing");
  auto code = posted.texts.find("code");
  if (id == posted.texts.end() || code == posted.texts.end())
    co_return co_await replyError(reply, 400, "The body needs a \"pairing\" and a \"code\" text");
  std::string origin(request.header("Origin"));
  auto confirmation = Pending->confirm(id->second, origin, typedPairingCode(code->second), PendingPairings::Clock::now());
  switch (confirmation.verdict) {
    case PendingPairings::Verdict::gone:
      co_return co_await replyError(
          reply, 410, "No such pairing request: it expired, was replaced, or took too many wrong codes; ask again");
    case PendingPairings::Verdict::otherOrigin:
      Refusals->note("a pairing confirmed from another origin", request.path, origin);
      co_return co_await replyError(reply, 403, "This pairing request was made by another origin");
    case PendingPairings::Verdict::wrongCode: {
      JsonObject object;
      object.add("error", "Wrong code").add("triesLeft", std::int64_t{confirmation.triesLeft});
      co_return co_await writeJsonReply(reply, 403, object);
    }
    case PendingPairings::Verdict::confirmed: break;
  }
  auto token = randomHexText(32);
  if (!token) co_return co_await replyError(reply, 500, "The system random source failed");
  std::int64_t now = unixMs();
  KeptPairing kept{id->second, origin, confirmation.name, sha256Hex(*token), now, now};
  if (auto added = Kept->add(kept, now); !added) {
    logLine("A pairing from " + origin + " could not be kept: " + added.error());
    co_return co_await replyError(reply, 500, "The pairing could not be kept: " + added.error());
  }
  logLine("Paired " + origin + " (\"" + confirmation.name + "\") as pairing " + id->second);
  JsonObject object;
  object.add("id", kept.id).add("origin", kept.origin).add("token", *token);
  co_await writeJsonReply(reply, 200, object);
}

asio::awaitable<void> AgentServer::handlePairings(ReplyWriter& reply, Request& request) const {
  if (auto refused = gateReply(*this, reply, request, false, {})) co_return co_await std::move(*refused);
  Caller caller = identifyCaller(request);
  if (caller.kind == CallerKind::refused) co_return co_await refuseCaller(reply, request, caller.refusal);
  if (request.method != "GET") co_return co_await replyError(reply, 405, "Method not allowed");
  std::string list = "[";
  for (const auto& p : Kept->list(callerOrigin(caller, request), unixMs())) {
    if (list.size() > 1) list += ',';
    JsonObject entry;
    entry.add("created", p.createdMs).add("id", p.id).add("lastUsed", p.lastUsedMs).add("name", p.name).add("origin", p.origin);
    entry.appendTo(list);
  }
  list += ']';
  JsonObject object;
  object.addOwnedRaw("pairings", std::move(list));
  co_await writeJsonReply(reply, 200, object);
}

asio::awaitable<void> AgentServer::handleForgetPairing(ReplyWriter& reply, Request& request) const {
  if (auto refused = gateReply(*this, reply, request, false, {})) co_return co_await std::move(*refused);
  Caller caller = identifyCaller(request);
  if (caller.kind == CallerKind::refused) co_return co_await refuseCaller(reply, request, caller.refusal);
  if (request.method != "DELETE") co_return co_await replyError(reply, 405, "Method not allowed");
  std::string id(request.path.substr(request.path.rfind('/') + 1));
  std::string origin = callerOrigin(caller, request);
  auto forgotten = Kept->forget(id, origin, unixMs());
  if (!forgotten) co_return co_await replyError(reply, 500, "The pairing could not be forgotten: " + forgotten.error());
  if (!*forgotten) co_return co_await replyError(reply, 404, "No such pairing");
  logLine("Forgot pairing " + id);
  JsonObject object;
  object.add("forgotten", id);
  co_await writeJsonReply(reply, 200, object);
}

}  // namespace qv
