// The request a page posts to the forwarding proxy, and how its JSON is read.
#include "agent/proxy_request.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "agent/proxy_members.hpp"
#include "platform/base/offload.hpp"
#include "platform/json/json_reader.hpp"

namespace qv {

namespace {

constexpr std::uint64_t kReservedForAStatedLength = 256ULL << 20;

// Reads the text into `decoded`; `writable`, when given, is the text itself,
// which the scanner found to be one value, and the body is left in it. Gives
// the members' reading, to be settled once the body stands where it will
// stay, or nothing when there is nothing to settle.
std::optional<MemberReading> decode(std::string_view json, char* writable, ProxyRequestDecoding& decoded) {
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
    reading.emplace(decoded.request, decoded.options, writable);
    readPostedMembers(cursor, *reading);
  }
  checkSyntax();
  return reading;
}

void settle(ProxyRequestDecoding& decoded, std::optional<MemberReading>& reading) {
  if (!reading) return;
  if (auto settled = settlePostedMembers(*reading); !settled) decoded.error = settled.error();
}

}  // namespace

ProxyRequestDecoding decodeProxyRequest(std::string_view json) {
  ProxyRequestDecoding decoded;
  auto reading = decode(json, nullptr, decoded);
  settle(decoded, reading);
  return decoded;
}

namespace {

// Read over the text, which becomes the body: what stands around it goes,
// nothing is copied.
std::optional<MemberReading> decodeInPlace(std::string& text, ProxyRequestDecoding& decoded) {
  auto reading = decode(text, text.data(), decoded);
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

ProxyRequestDecoding decodeScannedProxyRequest(std::string text) {
  ProxyRequestDecoding decoded;
  auto reading = decodeInPlace(text, decoded);
  settle(decoded, reading);
  return decoded;
}

asio::awaitable<ProxyRequestDecoding> readProxyRequest(Request& request, std::uint64_t bound) {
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
    text.append(got);
    scanner.feed(got);
  }
  if (scanner.state() == JsonValueScanner::State::failed) co_return ProxyRequestDecoding{{}, {}, scanner.error()};
  text.resize(scanner.end());
  ProxyRequestDecoding decoded;
  auto reading = decodeInPlace(text, decoded);
  if (settlingIsCostly(reading))
    co_await offload([&] { settle(decoded, reading); });
  else
    settle(decoded, reading);
  co_return decoded;
}

}  // namespace qv
