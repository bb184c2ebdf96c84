// The request a page posts to the forwarding proxy, and how its JSON is read.
#include "agent/proxy_request.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "platform/base/ascii.hpp"
#include "platform/json/json_reader.hpp"

namespace qv {

namespace {

constexpr std::uint64_t kReservedForAStatedLength = 256ULL << 20;

// How each member is read: into one of the plain texts, into the headers,
// or, for an opt-in member, as posted until every member is read (a number
// as its JSON text). Besides null, a value must be of the member's kind;
// `type` names it in a mismatch.
enum class Shape { text, headers, option };
struct Member {
  std::string_view name;
  Shape shape;
  JsonCursor::Kind kind;
  std::string_view type;
  std::string ProxyRequest::*text = nullptr;
  std::optional<std::string> ProxyRequest::*option = nullptr;  // all but headerList
};

using Kind = JsonCursor::Kind;
constexpr std::array<Member, 11> kMembers = {{
    {"url", Shape::text, Kind::string, "string", &ProxyRequest::URL},
    {"method", Shape::text, Kind::string, "string", &ProxyRequest::Method},
    {"headers", Shape::headers, Kind::object, "map[string]string"},
    {"body", Shape::text, Kind::string, "string", &ProxyRequest::Body},
    {"bodyEncoding", Shape::option, Kind::string, "string", nullptr, &ProxyRequest::BodyEncoding},
    {"responseEncoding", Shape::option, Kind::string, "string", nullptr, &ProxyRequest::ResponseEncoding},
    {"redirect", Shape::option, Kind::string, "string", nullptr, &ProxyRequest::Redirect},
    {"headerList", Shape::option, Kind::boolean, "bool"},
    {"maxRedirects", Shape::option, Kind::number, "int", nullptr, &ProxyRequest::MaxRedirects},
    {"timeoutMs", Shape::option, Kind::number, "int", nullptr, &ProxyRequest::TimeoutMs},
    {"maxBodyBytes", Shape::option, Kind::number, "int", nullptr, &ProxyRequest::MaxBodyBytes},
}};

const Member* memberFor(std::string_view name) {
  for (auto& m : kMembers)
    if (name == m.name) return &m;
  for (auto& m : kMembers)
    if (equalsIgnoreCase(name, m.name)) return &m;
  return nullptr;
}

std::string mismatch(JsonCursor::Kind kind, std::string_view field, std::string_view type) {
  return "json: cannot unmarshal " + std::string(JsonCursor::kindName(kind)) + " into struct field ProxyRequest." +
         std::string(field) + " of type " + std::string(type);
}

}  // namespace

ProxyRequestDecoding decodeProxyRequest(std::string_view json) {
  ProxyRequestDecoding decoded;
  ProxyRequest& out = decoded.request;
  JsonCursor cursor(json);
  // A fault of the text is the answer, whatever was decoded before it.
  auto checkSyntax = [&] {
    cursor.finish();
    if (cursor.failed()) decoded = ProxyRequestDecoding{{}, {}, cursor.error()};
  };
  auto top = cursor.peek();
  if (top == JsonCursor::Kind::null) {
    cursor.readNull();
    checkSyntax();
    return decoded;
  }
  if (top != JsonCursor::Kind::object) {
    cursor.skipValue();
    decoded.error = "json: cannot unmarshal " + std::string(JsonCursor::kindName(top)) + " into value of type ProxyRequest";
    checkSyntax();
    return decoded;
  }

  // A type mismatch does not stop the reading; the first one is the answer.
  auto note = [&](std::string error) {
    if (decoded.error.empty()) decoded.error = std::move(error);
  };
  std::string name, key;
  cursor.beginObject();
  while (cursor.nextMember(name)) {
    const Member* member = memberFor(name);
    auto kind = cursor.peek();
    if (!member) {
      cursor.skipValue();
      continue;
    }
    if (kind == Kind::null) {
      cursor.readNull();  // leaves what an earlier member set; no headers at all
      if (member->shape == Shape::headers) out.Headers.clear();
      continue;
    }
    if (kind != member->kind) {
      note(mismatch(kind, member->name, member->type));
      cursor.skipValue();
      continue;
    }
    if (member->shape == Shape::headers) {
      cursor.beginObject();
      while (cursor.nextMember(key)) {
        auto valueKind = cursor.peek();
        if (valueKind == Kind::string) {
          out.Headers[key] = cursor.readString();
        } else if (valueKind == Kind::null) {
          cursor.readNull();
          out.Headers[key] = "";
        } else {
          note(mismatch(valueKind, "headers", "string"));
          cursor.skipValue();
        }
      }
    } else if (member->shape == Shape::text) {
      out.*(member->text) = cursor.readString();
    } else if (kind == Kind::string) {
      out.*(member->option) = cursor.readString();
    } else if (member->option) {
      out.*(member->option) = std::string(cursor.readValueText());
    } else {
      out.HeaderList = cursor.readValueText() == "true";
    }
  }
  checkSyntax();
  if (decoded.ok()) {
    auto options = settleProxyOptions(out);
    if (options)
      decoded.options = *options;
    else
      decoded.error = options.error();
  }
  return decoded;
}

asio::awaitable<ProxyRequestDecoding> readProxyRequest(Request& request) {
  JsonValueScanner scanner;
  std::string text;
  // Each read goes to a fixed buffer and is appended: the text grows by
  // doubling, so reading stays linear in the body's size, however it is cut.
  std::array<char, 16 * 1024> piece;
  // A stated length saves the growing, within reason: the length is the
  // page's claim, and reserved room costs nothing until it is written.
  std::uint64_t stated = 0;
  std::string_view length = request.header("Content-Length");
  if (std::from_chars(length.data(), length.data() + length.size(), stated).ec == std::errc())
    text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stated, kReservedForAStatedLength)));
  while (scanner.state() == JsonValueScanner::State::more) {
    error_code ec;
    std::size_t n = co_await request.readBody(piece, ec);
    if (ec) co_return ProxyRequestDecoding{{}, {}, ec.message()};
    if (n == 0) {
      scanner.finish();
      break;
    }
    std::string_view got(piece.data(), n);
    text.append(got);
    scanner.feed(got);
  }
  if (scanner.state() == JsonValueScanner::State::failed) co_return ProxyRequestDecoding{{}, {}, scanner.error()};
  text.resize(scanner.end());
  co_return decodeProxyRequest(text);
}

}  // namespace qv
