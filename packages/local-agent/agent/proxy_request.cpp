// The request a page posts to the forwarding proxy, and how its JSON is read.
#include "agent/proxy_request.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/proxy_members.hpp"
#include "platform/base/offload.hpp"
#include "platform/http/server/reply_shapes.hpp"
#include "platform/json/json_reader.hpp"

namespace qv {

namespace {

constexpr std::uint64_t kReservedForAStatedLength = 256ULL << 20;
// A text from this size on is decoded on a worker: its strings and base64
// can take the processor for milliseconds.
constexpr std::size_t kDecodedOnAWorker = 64 * 1024;
// A text from this size on grows by a copy in slices of this size, each in
// a turn of its own: a copy of hundreds of megabytes in one go would hold
// the io thread for as long.
constexpr std::size_t kGrowthSlice = 1 << 20;

// Reads the text into `decoded`; `writable`, when given, is the text itself,
// which the scanner found to be one value, and the body is left in it. Gives
// the members' reading, whose faults are told once the body stands where it
// will stay, or nothing when there are none to tell.
std::optional<MemberReading> decode(std::string_view json, char* writable, ProxyRequestDecoding& decoded,
                                    PostedMembers members) {
  std::optional<MemberReading> reading;
  JsonCursor cursor(json);
  // A fault of the text is the answer, whatever was decoded before it.
  auto checkSyntax = [&] {
    cursor.finish();
    if (!cursor.failed()) return;
    reading.reset();
    decoded = ProxyRequestDecoding{{}, {}, cursor.error()};
  };
  auto top = cursor.peek();
  if (top == JsonCursor::Kind::null) {
    cursor.readNull();
  } else if (top != JsonCursor::Kind::object) {
    cursor.skipValue();
    decoded.error = "json: cannot unmarshal " + std::string(JsonCursor::kindName(top)) + " into value of type ProxyRequest";
  } else {
    reading.emplace(decoded.request, decoded.options, writable, members);
    readPostedMembers(cursor, *reading);
  }
  checkSyntax();
  return reading;
}

// The members' first fault, when they have one, becomes the decoding's error.
void recordMembersFault(ProxyRequestDecoding& decoded, std::optional<MemberReading>& reading) {
  if (!reading) return;
  if (auto settled = settlePostedMembers(*reading); !settled) decoded.error = settled.error();
}

// Makes room for `wanted` bytes in all, at least doubling the room, as the
// text's own growth would; what it held is freed on a worker.
asio::awaitable<void> growInSlices(std::string& text, std::size_t wanted) {
  std::string grown;
  grown.reserve(std::max(wanted, 2 * text.capacity()));
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t at = 0; at < text.size(); at += kGrowthSlice) {
    grown.append(text, at, kGrowthSlice);
    co_await asio::post(executor, asio::use_awaitable);
  }
  text.swap(grown);
  releaseOnAWorker(std::move(grown));
}

}  // namespace

ProxyRequestDecoding decodeProxyRequest(std::string_view json, PostedMembers members) {
  ProxyRequestDecoding decoded;
  auto reading = decode(json, nullptr, decoded, members);
  recordMembersFault(decoded, reading);
  return decoded;
}

namespace {

// Read over the text, which becomes the body: what stands around it goes,
// nothing is copied.
std::optional<MemberReading> decodeInPlace(std::string& text, ProxyRequestDecoding& decoded, PostedMembers members) {
  auto reading = decode(text, text.data(), decoded, members);
  if (reading && reading->bodyInText) {
    auto [start, size] = *reading->bodyInText;
    text.resize(start + size);
    text.erase(0, start);
    decoded.request.Body = std::move(text);
  }
  return reading;
}

// Whether settling opens a key or reads certificates, which may take far
// longer than an io thread may be held.
bool settlingIsCostly(const std::optional<MemberReading>& reading) {
  return reading && reading->tls && (reading->tls->Ca || reading->tls->Key || reading->tls->Pfx);
}

}  // namespace

ProxyRequestDecoding decodeScannedProxyRequest(std::string text, PostedMembers members) {
  ProxyRequestDecoding decoded;
  auto reading = decodeInPlace(text, decoded, members);
  recordMembersFault(decoded, reading);
  return decoded;
}

asio::awaitable<ProxyRequestDecoding> readProxyRequest(Request& request, std::uint64_t bound, PostedMembers members) {
  auto tooLarge = [&] {
    ProxyRequestDecoding refused{{}, {}, "the request body exceeds the bound of " + std::to_string(bound) + " bytes"};
    refused.tooLarge = true;
    return refused;
  };
  JsonValueScanner scanner;
  std::string text;
  // Each read goes to a fixed buffer and is appended: the text grows by
  // doubling, so reading stays linear in the body's size, however it is cut.
  std::array<char, 16 * 1024> piece;
  // A stated length saves the growing, within reason: the length is the
  // page's claim, and reserved room costs nothing until it is written.
  std::uint64_t stated = 0;
  std::string_view length = request.header("Content-Length");
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), stated);
  // Refused before a byte of it is read (nor a 100 Continue sent).
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && stated > bound)) co_return tooLarge();
  if (ec == std::errc()) text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stated, kReservedForAStatedLength)));
  std::uint64_t received = 0;
  while (scanner.state() == JsonValueScanner::State::more) {
    error_code ec;
    std::size_t n = co_await request.readBody(piece, ec);
    if (ec) co_return ProxyRequestDecoding{{}, {}, ec.message()};
    if (n == 0) {
      scanner.finish();
      break;
    }
    // A chunked body says nothing of its size before it grows past the bound.
    received += n;
    if (received > bound) co_return tooLarge();
    std::string_view got(piece.data(), n);
    if (text.size() + n > text.capacity() && text.size() >= kGrowthSlice) co_await growInSlices(text, text.size() + n);
    text.append(got);
    scanner.feed(got);
  }
  if (scanner.state() == JsonValueScanner::State::failed) co_return ProxyRequestDecoding{{}, {}, scanner.error()};
  text.resize(scanner.end());
  // A large text is decoded on a worker (settling included); a small one only
  // when settling opens a key or reads certificates.
  if (text.size() >= kDecodedOnAWorker)
    co_return co_await offload([&text, members] { return decodeScannedProxyRequest(std::move(text), members); });
  ProxyRequestDecoding decoded;
  auto reading = decodeInPlace(text, decoded, members);
  if (settlingIsCostly(reading))
    co_await offload([&] { recordMembersFault(decoded, reading); });
  else
    recordMembersFault(decoded, reading);
  co_return decoded;
}

asio::awaitable<std::optional<ProxyRequestDecoding>> readOrRefuseProxyRequest(ReplyWriter& reply, Request& request,
                                                                              std::uint64_t bound,
                                                                              PostedMembers members) {
  auto read = co_await readProxyRequest(request, bound, members);
  if (read.tooLarge) {
    // The rest is not read: the connection ends after the reply.
    reply.header().set("Connection", "close");
    JsonObject refusal;
    refusal.add("error", read.error);
    co_await writeJsonReply(reply, 413, refusal);
    co_return std::nullopt;
  }
  if (!read.ok()) {
    co_await writePlainError(reply, 400, "Invalid JSON payload: " + read.error);
    co_return std::nullopt;
  }
  co_return std::move(read);
}

}  // namespace qv
