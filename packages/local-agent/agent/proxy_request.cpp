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

enum class Field {
  none, url, method, headers, body,
  bodyEncoding, responseEncoding, redirect, headerList, maxRedirects, timeoutMs, maxBodyBytes
};

Field fieldFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Field>, 11> fields = {{
      {"url", Field::url},
      {"method", Field::method},
      {"headers", Field::headers},
      {"body", Field::body},
      {"bodyEncoding", Field::bodyEncoding},
      {"responseEncoding", Field::responseEncoding},
      {"redirect", Field::redirect},
      {"headerList", Field::headerList},
      {"maxRedirects", Field::maxRedirects},
      {"timeoutMs", Field::timeoutMs},
      {"maxBodyBytes", Field::maxBodyBytes},
  }};
  for (auto& [n, f] : fields)
    if (name == n) return f;
  for (auto& [n, f] : fields)
    if (equalsIgnoreCase(name, n)) return f;
  return Field::none;
}

std::string mismatch(JsonCursor::Kind kind, std::string_view field, std::string_view type) {
  return "json: cannot unmarshal " + std::string(JsonCursor::kindName(kind)) + " into struct field ProxyRequest." +
         std::string(field) + " of type " + std::string(type);
}

// An opt-in member: a text, a bool or a number as its JSON text, held as
// posted until every member is read; null leaves what came before.
template <class Note>
void readOption(JsonCursor& cursor, Field field, JsonCursor::Kind kind, ProxyRequest& out, Note& note) {
  struct Slot {
    std::string_view name;
    JsonCursor::Kind kind;
    std::string_view type;
  };
  auto slot = [&]() -> Slot {
    switch (field) {
      case Field::bodyEncoding: return {"bodyEncoding", JsonCursor::Kind::string, "string"};
      case Field::responseEncoding: return {"responseEncoding", JsonCursor::Kind::string, "string"};
      case Field::redirect: return {"redirect", JsonCursor::Kind::string, "string"};
      case Field::headerList: return {"headerList", JsonCursor::Kind::boolean, "bool"};
      case Field::maxRedirects: return {"maxRedirects", JsonCursor::Kind::number, "int"};
      case Field::timeoutMs: return {"timeoutMs", JsonCursor::Kind::number, "int"};
      default: return {"maxBodyBytes", JsonCursor::Kind::number, "int"};
    }
  }();
  if (kind == JsonCursor::Kind::null) {
    cursor.readNull();
    return;
  }
  if (kind != slot.kind) {
    note(mismatch(kind, slot.name, slot.type));
    cursor.skipValue();
    return;
  }
  if (kind == JsonCursor::Kind::string) {
    std::string text = cursor.readString();
    (field == Field::bodyEncoding ? out.BodyEncoding : field == Field::responseEncoding ? out.ResponseEncoding
                                                                                       : out.Redirect) = text;
    return;
  }
  std::string_view text = cursor.readValueText();
  if (field == Field::headerList) {
    out.HeaderList = text == "true";
    return;
  }
  (field == Field::maxRedirects ? out.MaxRedirects : field == Field::timeoutMs ? out.TimeoutMs : out.MaxBodyBytes) =
      std::string(text);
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
    Field field = fieldFor(name);
    auto kind = cursor.peek();
    if (field == Field::none) {
      cursor.skipValue();
      continue;
    }
    if (field == Field::headers) {
      if (kind == JsonCursor::Kind::null) {
        cursor.readNull();
        out.Headers.clear();
      } else if (kind != JsonCursor::Kind::object) {
        note(mismatch(kind, "headers", "map[string]string"));
        cursor.skipValue();
      } else {
        cursor.beginObject();
        while (cursor.nextMember(key)) {
          auto valueKind = cursor.peek();
          if (valueKind == JsonCursor::Kind::string) {
            out.Headers[key] = cursor.readString();
          } else if (valueKind == JsonCursor::Kind::null) {
            cursor.readNull();
            out.Headers[key] = "";
          } else {
            note(mismatch(valueKind, "headers", "string"));
            cursor.skipValue();
          }
        }
      }
      continue;
    }
    if (field == Field::url || field == Field::method || field == Field::body) {
      std::string* target = field == Field::url ? &out.URL : field == Field::method ? &out.Method : &out.Body;
      std::string_view fieldName = field == Field::url ? "url" : field == Field::method ? "method" : "body";
      if (kind == JsonCursor::Kind::string) {
        *target = cursor.readString();
      } else if (kind == JsonCursor::Kind::null) {
        cursor.readNull();  // leaves what an earlier member set
      } else {
        note(mismatch(kind, fieldName, "string"));
        cursor.skipValue();
      }
      continue;
    }
    readOption(cursor, field, kind, out, note);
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
