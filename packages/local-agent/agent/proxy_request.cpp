// The request a page posts to the forwarding proxy, and how its JSON is read.
#include "agent/proxy_request.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "platform/base/ascii.hpp"
#include "platform/json/json_reader.hpp"

namespace qv {

namespace {

constexpr std::uint64_t kReservedForAStatedLength = 256ULL << 20;

using Kind = JsonCursor::Kind;
using Headers = std::map<std::string, std::string>;

// Where a member's value goes in its record, by the field's own type: a
// text, an opt-in text or number (a number as its JSON text), an opt-in
// boolean, the headers, or the nested "tls" object.
template <class Record>
using Place = std::variant<std::string Record::*, std::optional<std::string> Record::*, std::optional<bool> Record::*,
                           Headers Record::*, std::optional<PostedTls> Record::*>;

// Besides null, a value must be of the member's kind; `type` names it in a
// mismatch.
template <class Record>
struct Member {
  std::string_view name;
  Kind kind;
  std::string_view type;
  Place<Record> place;
};

constexpr std::array<Member<ProxyRequest>, 17> kMembers = {{
    {"url", Kind::string, "string", &ProxyRequest::URL},
    {"method", Kind::string, "string", &ProxyRequest::Method},
    {"headers", Kind::object, "map[string]string", &ProxyRequest::Headers},
    {"body", Kind::string, "string", &ProxyRequest::Body},
    {"bodyEncoding", Kind::string, "string", &ProxyRequest::BodyEncoding},
    {"responseEncoding", Kind::string, "string", &ProxyRequest::ResponseEncoding},
    {"redirect", Kind::string, "string", &ProxyRequest::Redirect},
    {"headerList", Kind::boolean, "bool", &ProxyRequest::HeaderList},
    {"maxRedirects", Kind::number, "int", &ProxyRequest::MaxRedirects},
    {"timeoutMs", Kind::number, "int", &ProxyRequest::TimeoutMs},
    {"maxBodyBytes", Kind::number, "int", &ProxyRequest::MaxBodyBytes},
    {"tls", Kind::object, "TLSOptions", &ProxyRequest::Tls},
    {"proxy", Kind::string, "string", &ProxyRequest::Proxy},
    {"httpVersion", Kind::string, "string", &ProxyRequest::HttpVersion},
    {"details", Kind::boolean, "bool", &ProxyRequest::Details},
    {"stream", Kind::boolean, "bool", &ProxyRequest::Stream},
    {"idleTimeoutMs", Kind::number, "int", &ProxyRequest::IdleTimeoutMs},
}};

constexpr std::array<Member<PostedTls>, 6> kTlsMembers = {{
    {"verify", Kind::boolean, "bool", &PostedTls::Verify},
    {"ca", Kind::string, "string", &PostedTls::Ca},
    {"cert", Kind::string, "string", &PostedTls::Cert},
    {"key", Kind::string, "string", &PostedTls::Key},
    {"pfx", Kind::string, "string", &PostedTls::Pfx},
    {"passphrase", Kind::string, "string", &PostedTls::Passphrase},
}};

template <class Record, std::size_t N>
const Member<Record>* memberFor(const std::array<Member<Record>, N>& members, std::string_view name) {
  for (auto& m : members)
    if (name == m.name) return &m;
  for (auto& m : members)
    if (equalsIgnoreCase(name, m.name)) return &m;
  return nullptr;
}

// The field is named by its record's path and its own name.
std::string mismatch(JsonCursor::Kind kind, std::string_view path, std::string_view name, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text.append(JsonCursor::kindName(kind)).append(" into struct field ").append(path).append(name);
  return text.append(" of type ").append(type);
}

// What the reading of members shares: the first type mismatch (which does
// not stop the reading), and, when the text may be written over, where the
// last "body" member's bytes were decoded in it.
struct Faults {
  std::string& first;
  char* writable = nullptr;
  std::optional<std::pair<std::size_t, std::size_t>> bodyInText;
  void note(std::string error) {
    if (first.empty()) first = std::move(error);
  }
};

void readHeaders(JsonCursor& cursor, Headers& out, std::string_view path, Faults& faults) {
  std::string key;
  cursor.beginObject();
  while (cursor.nextMember(key)) {
    auto valueKind = cursor.peek();
    if (valueKind == Kind::string) {
      out[key] = cursor.readString();
    } else if (valueKind == Kind::null) {
      cursor.readNull();
      out[key] = "";
    } else {
      faults.note(mismatch(valueKind, path, "headers", "string"));
      cursor.skipValue();
    }
  }
}

// The members of one object into its record; `path` names the record in a
// mismatch ("ProxyRequest.", "ProxyRequest.tls.").
template <class Record, std::size_t N>
void readMembers(JsonCursor& cursor, Record& out, const std::array<Member<Record>, N>& members,
                 std::string_view path, Faults& faults) {
  std::string name;
  cursor.beginObject();
  while (cursor.nextMember(name)) {
    const Member<Record>* member = memberFor(members, name);
    auto kind = cursor.peek();
    if (!member) {
      cursor.skipValue();
      continue;
    }
    if (kind == Kind::null) {
      // Leaves what an earlier member set, but for an object, which goes.
      cursor.readNull();
      std::visit(
          [&](auto place) {
            using Field = std::remove_reference_t<decltype(out.*place)>;
            if constexpr (std::is_same_v<Field, Headers>)
              (out.*place).clear();
            else if constexpr (std::is_same_v<Field, std::optional<PostedTls>>)
              (out.*place).reset();
          },
          member->place);
      continue;
    }
    if (kind != member->kind) {
      faults.note(mismatch(kind, path, member->name, member->type));
      cursor.skipValue();
      continue;
    }
    std::visit(
        [&](auto place) {
          auto& target = out.*place;
          using Field = std::remove_reference_t<decltype(target)>;
          if constexpr (std::is_same_v<Field, std::string>) {
            if constexpr (std::is_same_v<Record, ProxyRequest>) {
              // A body may be most of the text: decoded where it stands
              // rather than copied out, when the text may be written over.
              if (place == &ProxyRequest::Body) {
                faults.bodyInText.reset();
                if (faults.writable) faults.bodyInText = cursor.readStringInPlace(faults.writable);
                if (faults.bodyInText) {
                  target.clear();
                  return;
                }
              }
            }
            target = cursor.readString();
          } else if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
            target = kind == Kind::string ? cursor.readString() : std::string(cursor.readValueText());
          } else if constexpr (std::is_same_v<Field, std::optional<bool>>) {
            target = cursor.readValueText() == "true";
          } else if constexpr (std::is_same_v<Field, Headers>) {
            readHeaders(cursor, target, path, faults);
          } else {
            // A later object adds to an earlier one.
            if (!target) target.emplace();
            readMembers(cursor, *target, kTlsMembers, std::string(path).append(member->name).append("."), faults);
          }
        },
        member->place);
  }
}

}  // namespace

namespace {

// The decoding of either form; `writable`, when given, is the text itself,
// which the scanner found to be one value, and the body is left in it.
ProxyRequestDecoding decode(std::string_view json, char* writable,
                            std::optional<std::pair<std::size_t, std::size_t>>& bodyInText) {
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
  Faults faults{decoded.error, writable, std::nullopt};
  readMembers(cursor, out, kMembers, std::string_view("ProxyRequest."), faults);
  checkSyntax();
  bodyInText = faults.bodyInText;
  return decoded;
}

void settle(ProxyRequestDecoding& decoded) {
  if (!decoded.ok()) return;
  auto options = settleProxyOptions(decoded.request);
  if (options)
    decoded.options = std::move(*options);
  else
    decoded.error = options.error();
}

}  // namespace

ProxyRequestDecoding decodeProxyRequest(std::string_view json) {
  std::optional<std::pair<std::size_t, std::size_t>> unused;
  ProxyRequestDecoding decoded = decode(json, nullptr, unused);
  settle(decoded);
  return decoded;
}

ProxyRequestDecoding decodeScannedProxyRequest(std::string text) {
  std::optional<std::pair<std::size_t, std::size_t>> bodyInText;
  ProxyRequestDecoding decoded = decode(text, text.data(), bodyInText);
  if (bodyInText) {
    // The text becomes the body: what stands around it goes, nothing is copied.
    auto [start, size] = *bodyInText;
    text.resize(start + size);
    text.erase(0, start);
    decoded.request.Body = std::move(text);
  }
  settle(decoded);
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
  co_return decodeScannedProxyRequest(std::move(text));
}

}  // namespace qv
