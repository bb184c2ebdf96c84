// The rows of the members a page may post, and the reading of an object
// through them: each value is checked as it is read and lands in its place.
#include "agent/proxy_members.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "agent/proxy_request.hpp"
#include "platform/base/ascii.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/text_quote.hpp"
#include "platform/http/http_tokens.hpp"
#include "platform/tls/tls_material.hpp"
#include "platform/tls/trust_store.hpp"

namespace qv {

namespace {

using Kind = JsonCursor::Kind;

struct MemberRow;
using ReadValue = Result<void> (*)(JsonCursor&, MemberReading&, const MemberRow&);

// One member: besides null, its value must be of `kind`, which `type` names
// in a mismatch. `read` checks the value and puts it in its place; `clear` is
// what a null does (most members keep an earlier value, objects go);
// `settle` checks what needs the other members, once all are read.
struct MemberRow {
  std::string_view name;
  Kind kind;
  std::string_view type;
  ReadValue read;
  void (*clear)(MemberReading&) = nullptr;
  Result<void> (*settle)(MemberReading&) = nullptr;
  std::int64_t low = 0, high = 0;  // a number's bounds
  // Read for a WebSocket's open alone: /api/proxy passes over it, as any
  // member it has no use for.
  bool webSocketOnly = false;
};

std::string mustBe(std::string_view member, std::string_view what) {
  std::string text = "\"";
  text.append(member).append("\" must be ").append(what);
  return text;
}

// The field is named by its record's path and its own name.
std::string mismatch(Kind kind, std::string_view path, std::string_view name, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text.append(JsonCursor::kindName(kind)).append(" into struct field ").append(path).append(name);
  return text.append(" of type ").append(type);
}

void noteMismatch(MemberReading& reading, std::string text) {
  if (reading.mismatch.empty()) reading.mismatch = std::move(text);
}

// The place of a field, in the request or in its options.
template <class Field>
Field& place(MemberReading& r, Field ProxyRequest::*field) {
  return r.request.*field;
}
template <class Field>
Field& place(MemberReading& r, Field ProxyOptions::*field) {
  return r.options.*field;
}

template <auto Field>
Result<void> readText(JsonCursor& cursor, MemberReading& r, const MemberRow&) {
  place(r, Field) = cursor.readString();
  return {};
}

template <auto Field>
Result<void> readFlag(JsonCursor& cursor, MemberReading& r, const MemberRow&) {
  place(r, Field) = cursor.readValueText() == "true";
  return {};
}

// A JSON number that is a plain integer (no fraction, no exponent) within
// the row's bounds, as the field's own type (a count or milliseconds).
template <auto Field>
Result<void> readInteger(JsonCursor& cursor, MemberReading& r, const MemberRow& row) {
  std::string_view number = cursor.readValueText();
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size() || value < row.low || value > row.high)
    return Failure{
        mustBe(row.name, "an integer from " + std::to_string(row.low) + " to " + std::to_string(row.high))};
  auto& field = place(r, Field);
  field = typename std::remove_reference_t<decltype(field)>::value_type(value);
  return {};
}

// Any positive integer; one past what 64 bits hold is as good as their most,
// since the agent's own bound is lower still.
Result<void> readByteBound(JsonCursor& cursor, MemberReading& r, const MemberRow& row) {
  std::string_view digits = cursor.readValueText();
  std::uint64_t bound = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bound);
  if (end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      (ec == std::errc() && bound == 0))
    return Failure{mustBe(row.name, "a positive integer")};
  r.options.maxBodyBytes = ec == std::errc() ? bound : UINT64_MAX;
  return {};
}

template <class Value>
struct Choice {
  std::string_view name;
  Value value;
};

// "text", "base64" or "auto", as the fault lists them.
template <class Value, std::size_t N>
std::string listed(const std::array<Choice<Value>, N>& choices) {
  std::string text;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) text += i + 1 == N ? " or " : ", ";
    text.append("\"").append(choices[i].name).append("\"");
  }
  return text;
}

template <auto Field, const auto& Choices>
Result<void> readChoice(JsonCursor& cursor, MemberReading& r, const MemberRow& row) {
  std::string text = cursor.readString();
  for (auto& choice : Choices)
    if (text == choice.name) {
      place(r, Field) = choice.value;
      return {};
    }
  return Failure{mustBe(row.name, listed(Choices))};
}

constexpr std::array<Choice<BodyEncoding>, 2> kBodyEncodings = {{{"text", BodyEncoding::text},
                                                                 {"base64", BodyEncoding::base64}}};
constexpr std::array<Choice<ResponseEncoding>, 3> kResponseEncodings = {
    {{"text", ResponseEncoding::text}, {"base64", ResponseEncoding::base64}, {"auto", ResponseEncoding::automatic}}};
constexpr std::array<Choice<RedirectMode>, 3> kRedirectModes = {
    {{"follow", RedirectMode::follow}, {"manual", RedirectMode::manual}, {"error", RedirectMode::error}}};
constexpr std::array<Choice<HttpVersionChoice>, 3> kHttpVersions = {
    {{"auto", HttpVersionChoice::automatic}, {"1.1", HttpVersionChoice::http1}, {"2", HttpVersionChoice::http2}}};

Result<void> readProxy(JsonCursor& cursor, MemberReading& r, const MemberRow& row) {
  std::string text = cursor.readString();
  if (text == "direct") {
    r.options.proxy = ProxyUrl{};
    return {};
  }
  auto proxy = parseProxyUrl(text);
  if (!proxy) return Failure{mustBe(row.name, "\"direct\" or a proxy URL: " + proxy.error())};
  r.options.proxy = std::move(*proxy);
  return {};
}

// A map of texts whose values must be strings; null is the empty text.
template <class Take>
void readTextMap(JsonCursor& cursor, MemberReading& r, std::string_view path, std::string_view name, Take take) {
  std::string key;
  cursor.beginObject();
  while (cursor.nextMember(key)) {
    auto kind = cursor.peek();
    if (kind == Kind::string) {
      take(key, cursor.readString());
    } else if (kind == Kind::null) {
      cursor.readNull();
      take(key, std::string());
    } else {
      noteMismatch(r, mismatch(kind, path, name, "string"));
      cursor.skipValue();
    }
  }
}

Result<void> readHeaders(JsonCursor& cursor, MemberReading& r, const MemberRow& row) {
  readTextMap(cursor, r, "ProxyRequest.", row.name,
              [&](const std::string& key, std::string value) { r.request.Headers[key] = std::move(value); });
  return {};
}

// Entries add up over the object and over later "resolve" objects; the
// first bad entry is the fault.
Result<void> readResolve(JsonCursor& cursor, MemberReading& r, const MemberRow& row) {
  Result<void> fault;
  readTextMap(cursor, r, "ProxyRequest.", row.name, [&](const std::string& key, const std::string& address) {
    if (!fault) return;
    auto entry = parseAddressOverride(key, address);
    if (!entry) {
      fault = Failure{mustBe(row.name, "an object from \"host:port\" to an IP address: " + entry.error())};
      return;
    }
    auto& entries = r.options.resolve;
    std::erase_if(entries, [&](const AddressOverride& e) { return e.host == entry->host && e.port == entry->port; });
    if (entries.size() == kMostResolveEntries) {
      fault = Failure{mustBe(row.name, "an object of at most " + std::to_string(kMostResolveEntries) + " names")};
      return;
    }
    entries.push_back(std::move(*entry));
  });
  return fault;
}

// The subprotocols a WebSocket offers: tokens, each once, as its handshake
// lists them; a later list replaces an earlier one.
Result<void> readProtocols(JsonCursor& cursor, MemberReading& r, const MemberRow& row) {
  Result<void> fault;
  std::vector<std::string> protocols;
  cursor.beginArray();
  while (cursor.nextElement()) {
    auto kind = cursor.peek();
    if (kind != Kind::string) {
      noteMismatch(r, mismatch(kind, "ProxyRequest.", row.name, "string"));
      cursor.skipValue();
      continue;
    }
    std::string protocol = cursor.readString();
    if (!fault) continue;
    if (!isHttpToken(protocol))
      fault = Failure{mustBe(row.name, "a list of tokens: " + quoteText(protocol) + " is not one")};
    else if (std::find(protocols.begin(), protocols.end(), protocol) != protocols.end())
      fault = Failure{mustBe(row.name, "a list without repeats: " + quoteText(protocol) + " comes twice")};
    else if (protocols.size() == kMostProtocols)
      fault = Failure{mustBe(row.name, "a list of at most " + std::to_string(kMostProtocols) + " tokens")};
    else
      protocols.push_back(std::move(protocol));
  }
  if (fault) r.options.protocols = std::move(protocols);
  return fault;
}

// The members of "tls": texts and the verify flag, as posted.
template <auto Field>
Result<void> readTlsMember(JsonCursor& cursor, MemberReading& r, const MemberRow&) {
  auto& field = (*r.tls).*Field;
  if constexpr (std::is_same_v<std::remove_reference_t<decltype(field)>, std::optional<bool>>)
    field = cursor.readValueText() == "true";
  else
    field = cursor.readString();
  return {};
}

constexpr std::array<MemberRow, 6> kTlsRows = {{
    {"verify", Kind::boolean, "bool", readTlsMember<&PostedTls::Verify>},
    {"ca", Kind::string, "string", readTlsMember<&PostedTls::Ca>},
    {"cert", Kind::string, "string", readTlsMember<&PostedTls::Cert>},
    {"key", Kind::string, "string", readTlsMember<&PostedTls::Key>},
    {"pfx", Kind::string, "string", readTlsMember<&PostedTls::Pfx>},
    {"passphrase", Kind::string, "string", readTlsMember<&PostedTls::Passphrase>},
}};

template <std::size_t N>
void readObject(JsonCursor& cursor, MemberReading& r, const std::array<MemberRow, N>& rows, std::string_view path,
                std::string* faults, std::string* unknown);

// A later object adds to an earlier one; a member no row names is the
// object's fault, as a misspelt one would be dropped.
Result<void> readTls(JsonCursor& cursor, MemberReading& r, const MemberRow&) {
  if (!r.tls) r.tls.emplace();
  readObject(cursor, r, kTlsRows, "ProxyRequest.tls.", nullptr, &r.tls->unknown);
  return {};
}

// "verify", "ca" and "key", as a fault lists the rows.
template <std::size_t N>
std::string listedNames(const std::array<MemberRow, N>& rows) {
  std::string text;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) text += i + 1 == N ? " and " : ", ";
    text.append("\"").append(rows[i].name).append("\"");
  }
  return text;
}

// A page's CA text at most: several times a whole system bundle (Debian's is
// about 220 KB), so that with the agent's own trust (SSL_CERT_FILE being what
// the user made it) it stays well within the 8,000,000 bytes libcurl takes
// as a CA blob; and libcurl's TLS library reads it again for each new
// connection, on the io thread, longer the more certificates it holds.
constexpr std::size_t kLargestPageCa = 1000000;

// A text member of "tls"; empty is as if absent, as a form's empty field.
const std::string* given(const std::optional<std::string>& text) { return text && !text->empty() ? &*text : nullptr; }

// The "tls" object: each piece checked as the TLS library will read it, so
// that a fault is the page's 400 rather than a failed handshake.
Result<void> settleTls(MemberReading& r) {
  if (!r.tls) return {};
  const PostedTls& posted = *r.tls;
  TlsSettings tls;
  tls.verify = posted.Verify.value_or(true);
  const std::string *ca = given(posted.Ca), *cert = given(posted.Cert), *key = given(posted.Key),
                    *pfx = given(posted.Pfx), *passphrase = given(posted.Passphrase);
  if (!posted.unknown.empty())
    return Failure{quoteText("tls." + posted.unknown) + " is not a member of \"tls\": it takes " + listedNames(kTlsRows)};
  if (ca && ca->size() > kLargestPageCa)
    return Failure{"\"tls.ca\" is larger than " + std::to_string(kLargestPageCa) + " bytes"};
  if (ca) {
    auto pem = checkedCertificatesPem(*ca, "tls.ca");
    if (!pem) return Failure{pem.error()};
    tls.caPem = std::move(*pem);
    tls.trust = trustStoreFor(tls.caPem);
  }
  if (pfx && (cert || key)) return Failure{"\"tls.pfx\" cannot come with \"tls.cert\" or \"tls.key\""};
  if (cert && !key) return Failure{"\"tls.cert\" needs its \"tls.key\""};
  if (key && !cert) return Failure{"\"tls.key\" needs its \"tls.cert\""};
  if (passphrase && !key && !pfx) return Failure{"\"tls.passphrase\" is for \"tls.key\" or \"tls.pfx\""};
  if (cert) {
    tls.certificateType = ClientCertificateType::pem;
    tls.certificate = *cert;
    tls.keyPem = *key;
  } else if (pfx) {
    auto bytes = base64Decode(*pfx);
    if (!bytes) return Failure{"\"tls.pfx\" is not valid base64: " + bytes.error()};
    tls.certificateType = ClientCertificateType::pkcs12;
    tls.certificate = std::move(*bytes);
  }
  if (passphrase) tls.passphrase = *passphrase;
  auto opened = openClientCertificate(std::move(tls));
  if (!opened) return Failure{opened.error()};
  r.options.tls = std::move(*opened);
  return {};
}

// A body may be most of the text: decoded where it stands rather than
// copied out, when the text may be written over.
Result<void> readBody(JsonCursor& cursor, MemberReading& r, const MemberRow&) {
  r.bodyInText.reset();
  if (r.writable) r.bodyInText = cursor.readStringInPlace(r.writable);
  if (r.bodyInText)
    r.request.Body.clear();
  else
    r.request.Body = cursor.readString();
  return {};
}

// Decoded over itself: a large upload is never held twice.
Result<void> settleBody(MemberReading& r) {
  if (r.options.bodyEncoding != BodyEncoding::base64) return {};
  auto made = base64DecodeInPlace(r.request.Body);
  if (!made) return Failure{"\"body\" is not valid base64: " + made.error()};
  return {};
}

// In the order their faults are told; the body comes last, as its decoding
// depends on "bodyEncoding".
constexpr auto kRows = std::to_array<MemberRow>({
    {"url", Kind::string, "string", readText<&ProxyRequest::URL>},
    {"method", Kind::string, "string", readText<&ProxyRequest::Method>},
    {"headers", Kind::object, "map[string]string", readHeaders, [](MemberReading& r) { r.request.Headers.clear(); }},
    {"bodyEncoding", Kind::string, "string", readChoice<&ProxyOptions::bodyEncoding, kBodyEncodings>},
    {"responseEncoding", Kind::string, "string", readChoice<&ProxyOptions::responseEncoding, kResponseEncodings>},
    {"redirect", Kind::string, "string", readChoice<&ProxyOptions::redirect, kRedirectModes>},
    {"httpVersion", Kind::string, "string", readChoice<&ProxyOptions::httpVersion, kHttpVersions>},
    {"proxy", Kind::string, "string", readProxy},
    {"maxRedirects", Kind::number, "int", readInteger<&ProxyOptions::maxRedirects>, nullptr, nullptr, 0,
     kMaxRedirectsAllowed},
    {"timeoutMs", Kind::number, "int", readInteger<&ProxyOptions::timeout>, nullptr, nullptr, 1, kLongestTimeoutMs},
    {"idleTimeoutMs", Kind::number, "int", readInteger<&ProxyOptions::idleTimeout>, nullptr, nullptr, 1,
     kLongestIdleTimeoutMs},
    {"maxBodyBytes", Kind::number, "int", readByteBound},
    {"protocols", Kind::array, "[]string", readProtocols, [](MemberReading& r) { r.options.protocols.clear(); },
     nullptr, 0, 0, true},
    {"maxMessageBytes", Kind::number, "int", readInteger<&ProxyOptions::maxMessageBytes>, nullptr, nullptr, 1,
     kLargestMessageBytes, true},
    {"tls", Kind::object, "TLSOptions", readTls, [](MemberReading& r) { r.tls.reset(); }, settleTls},
    {"resolve", Kind::object, "map[string]string", readResolve, [](MemberReading& r) { r.options.resolve.clear(); }},
    {"headerList", Kind::boolean, "bool", readFlag<&ProxyOptions::headerList>},
    {"details", Kind::boolean, "bool", readFlag<&ProxyOptions::details>},
    {"stream", Kind::boolean, "bool", readFlag<&ProxyOptions::stream>},
    {"body", Kind::string, "string", readBody, nullptr, settleBody},
});
// The table's own size: a row left over from a larger count would match an
// empty name, with no setter.
static_assert(kRows.size() == kPostedMemberCount);

template <std::size_t N>
const MemberRow* rowFor(const std::array<MemberRow, N>& rows, std::string_view name) {
  for (auto& row : rows)
    if (name == row.name) return &row;
  for (auto& row : rows)
    if (equalsIgnoreCase(name, row.name)) return &row;
  return nullptr;
}

// `path` names the object in a mismatch ("ProxyRequest.", "ProxyRequest.tls.");
// `faults`, when given, holds a fault for each of the rows; `unknown`, when
// given, the first member no row names.
template <std::size_t N>
void readObject(JsonCursor& cursor, MemberReading& r, const std::array<MemberRow, N>& rows, std::string_view path,
                std::string* faults, std::string* unknown) {
  std::string name;
  cursor.beginObject();
  while (cursor.nextMember(name)) {
    const MemberRow* row = rowFor(rows, name);
    if (row && row->webSocketOnly && r.members != PostedMembers::webSocketOpen) row = nullptr;
    auto kind = cursor.peek();
    if (!row) {
      if (unknown && unknown->empty()) *unknown = name;
      cursor.skipValue();
    } else if (kind == Kind::null) {
      cursor.readNull();
      if (row->clear) row->clear(r);
    } else if (kind != row->kind) {
      noteMismatch(r, mismatch(kind, path, row->name, row->type));
      cursor.skipValue();
    } else {
      Result<void> read = row->read(cursor, r, *row);
      std::string* fault = faults ? &faults[row - rows.data()] : nullptr;
      // A later value mends an earlier one's fault; objects add up, and keep it.
      if (fault && !read) *fault = read.error();
      else if (fault && row->kind != Kind::object) fault->clear();
    }
  }
}

}  // namespace

void readPostedMembers(JsonCursor& cursor, MemberReading& reading) {
  readObject(cursor, reading, kRows, "ProxyRequest.", reading.faults.data(), nullptr);
}

Result<void> settlePostedMembers(MemberReading& reading) {
  if (!reading.mismatch.empty()) return Failure{reading.mismatch};
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (!reading.faults[i].empty()) return Failure{reading.faults[i]};
    if (kRows[i].settle)
      if (auto settled = kRows[i].settle(reading); !settled) return settled;
  }
  return {};
}

}  // namespace qv
