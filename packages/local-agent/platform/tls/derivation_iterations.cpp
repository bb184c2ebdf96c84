// A reader of the few ASN.1 structures that say how a key is derived from a
// password, and nothing more: no value is decrypted or checked here.
#include "platform/tls/derivation_iterations.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace qv {

namespace {

constexpr unsigned char kInteger = 0x02, kOctets = 0x04, kOid = 0x06, kConstructed = 0x20,
                        kExplicit0 = 0xA0;
// Nested deeper than this, a text is no key file (and the recursion stays short).
constexpr int kDeepest = 24;

struct Element {
  unsigned char tag = 0;
  std::string_view content;  // of an indefinite length: up to its end marker
};

bool read(std::string_view& in, Element& out, int depth);

// The elements of an indefinite content, up to the two zero bytes that end it.
bool skipToEnd(std::string_view& in, int depth) {
  for (;;) {
    if (in.size() >= 2 && in[0] == 0 && in[1] == 0) {
      in.remove_prefix(2);
      return true;
    }
    Element inner;
    if (!read(in, inner, depth + 1)) return false;
  }
}

bool read(std::string_view& in, Element& out, int depth) {
  if (depth > kDeepest || in.size() < 2) return false;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  out.tag = byte(0);
  if ((out.tag & 0x1F) == 0x1F) return false;  // no structure read here has a long tag
  std::size_t length = byte(1), at = 2;
  if (length == 0x80) {
    if (!(out.tag & kConstructed)) return false;
    std::string_view rest = in.substr(2);
    if (!skipToEnd(rest, depth)) return false;
    out.content = in.substr(2, in.size() - 2 - rest.size() - 2);
    in = rest;
    return true;
  }
  if (length & 0x80) {
    std::size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || in.size() < 2 + bytes) return false;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | byte(2 + i);
    at += bytes;
  }
  if (in.size() - at < length) return false;
  out.content = in.substr(at, length);
  in.remove_prefix(at + length);
  return true;
}

// The elements inside a constructed one.
std::optional<std::vector<Element>> children(const Element& outer, int depth) {
  if (!(outer.tag & kConstructed)) return std::nullopt;
  std::vector<Element> out;
  std::string_view in = outer.content;
  while (!in.empty()) {
    Element e;
    if (!read(in, e, depth + 1)) return std::nullopt;
    out.push_back(e);
  }
  return out;
}

// An octet string's bytes, also when BER gives it in pieces.
std::optional<std::string> octets(const Element& e, int depth) {
  if (e.tag == kOctets) return std::string(e.content);
  if (e.tag != (kOctets | kConstructed)) return std::nullopt;
  auto pieces = children(e, depth);
  if (!pieces) return std::nullopt;
  std::string out;
  for (auto& piece : *pieces) {
    auto bytes = octets(piece, depth + 1);
    if (!bytes) return std::nullopt;
    out += *bytes;
  }
  return out;
}

// A non-negative integer, as large as 64 bits hold (more is as good as their most).
std::optional<std::uint64_t> count(const Element& e) {
  if (e.tag != kInteger || e.content.empty() || (static_cast<unsigned char>(e.content[0]) & 0x80)) return std::nullopt;
  std::string_view digits = e.content;
  while (digits.size() > 1 && digits[0] == 0) digits.remove_prefix(1);
  if (digits.size() > 8) return UINT64_MAX;
  std::uint64_t value = 0;
  for (char c : digits) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

// Object identifiers by their encoded bytes.
constexpr std::string_view kRsadsi = "\x2A\x86\x48\x86\xF7\x0D\x01";  // 1.2.840.113549.1
std::string oidOf(std::string_view tail) { return std::string(kRsadsi).append(tail); }
const std::string kData = oidOf("\x07\x01"), kEncryptedData = oidOf("\x07\x06"), kPbes2 = oidOf("\x05\x0D"),
                  kPbkdf2 = oidOf("\x05\x0C"), kPbmac1 = oidOf("\x05\x0E"), kShroudedKeyBag = oidOf("\x0C\x0A\x01\x02"),
                  kSafeContentsBag = oidOf("\x0C\x0A\x01\x06"), kPkcs12Pbe = oidOf("\x0C\x01");

// The PKCS#5 v1 schemes (MD2, MD5 or SHA-1 with DES or RC2) and PKCS#12's own.
bool isSaltAndCountScheme(std::string_view oid) {
  if (oid.size() == kPkcs12Pbe.size() + 1 && oid.starts_with(kPkcs12Pbe)) return true;
  std::string pbes1 = oidOf("\x05");
  if (oid.size() != pbes1.size() + 1 || !oid.starts_with(pbes1)) return false;
  unsigned char last = static_cast<unsigned char>(oid.back());
  return last == 1 || last == 3 || last == 4 || last == 6 || last == 10 || last == 11;
}

// The iterations an AlgorithmIdentifier asks for; 0 for a scheme with none.
std::optional<std::uint64_t> algorithmIterations(const Element& algorithm, int depth) {
  auto parts = children(algorithm, depth);
  if (!parts || parts->empty() || (*parts)[0].tag != kOid) return std::nullopt;
  std::string_view oid = (*parts)[0].content;
  bool nested = oid == kPbes2 || oid == kPbmac1, counted = oid == kPbkdf2 || isSaltAndCountScheme(oid);
  if (!nested && !counted) return 0;
  if (parts->size() < 2) return std::nullopt;
  auto params = children((*parts)[1], depth + 1);
  if (!params || params->size() < 2) return std::nullopt;
  // Two schemes inside (the derivation, then the cipher or the MAC), or a salt then the count.
  if (!nested) return count((*params)[1]);
  auto derivation = algorithmIterations((*params)[0], depth + 2);
  auto second = algorithmIterations((*params)[1], depth + 2);
  if (!derivation || !second) return std::nullopt;
  return std::max(*derivation, *second);
}

// The content of an [0] EXPLICIT wrapper.
std::optional<Element> explicitContent(const Element& wrapper, int depth) {
  if (wrapper.tag != kExplicit0) return std::nullopt;
  auto inner = children(wrapper, depth);
  if (!inner || inner->size() != 1) return std::nullopt;
  return (*inner)[0];
}

// An element made of DER bytes of its own, whole.
std::optional<Element> whole(std::string_view bytes, int depth) {
  Element e;
  if (!read(bytes, e, depth) || !bytes.empty()) return std::nullopt;
  return e;
}

std::optional<std::uint64_t> safeContentsIterations(const Element& contents, int depth);

std::optional<std::uint64_t> bagIterations(const Element& bag, int depth) {
  auto parts = children(bag, depth);
  if (!parts || parts->size() < 2 || (*parts)[0].tag != kOid) return std::nullopt;
  std::string_view type = (*parts)[0].content;
  if (type != kShroudedKeyBag && type != kSafeContentsBag) return 0;
  auto value = explicitContent((*parts)[1], depth + 1);
  if (!value) return std::nullopt;
  if (type == kSafeContentsBag) return safeContentsIterations(*value, depth + 2);
  auto key = children(*value, depth + 2);
  if (!key || key->empty()) return std::nullopt;
  return algorithmIterations((*key)[0], depth + 3);
}

std::optional<std::uint64_t> safeContentsIterations(const Element& contents, int depth) {
  auto bags = children(contents, depth);
  if (!bags) return std::nullopt;
  std::uint64_t most = 0;
  for (auto& bag : *bags) {
    auto n = bagIterations(bag, depth + 1);
    if (!n) return std::nullopt;
    most = std::max(most, *n);
  }
  return most;
}

// A ContentInfo of the file's authenticated safe: plain bags, read through,
// or encrypted ones, whose scheme is all that shows before they are opened.
std::optional<std::uint64_t> contentIterations(const Element& info, int depth) {
  auto parts = children(info, depth);
  if (!parts || parts->size() < 2 || (*parts)[0].tag != kOid) return std::nullopt;
  std::string_view type = (*parts)[0].content;
  auto content = explicitContent((*parts)[1], depth + 1);
  if (!content) return std::nullopt;
  if (type == kData) {
    auto bytes = octets(*content, depth + 2);
    if (!bytes) return std::nullopt;
    auto contents = whole(*bytes, depth + 2);
    if (!contents) return std::nullopt;
    return safeContentsIterations(*contents, depth + 2);
  }
  if (type != kEncryptedData) return 0;  // a public-key envelope derives nothing from a password
  auto encrypted = children(*content, depth + 2);
  if (!encrypted || encrypted->size() < 2) return std::nullopt;
  auto info2 = children((*encrypted)[1], depth + 3);
  if (!info2 || info2->size() < 2) return std::nullopt;
  return algorithmIterations((*info2)[1], depth + 4);
}

}  // namespace

std::optional<std::uint64_t> mostPkcs12Iterations(std::string_view der) {
  auto pfx = whole(der, 0);
  if (!pfx) return std::nullopt;
  auto parts = children(*pfx, 0);
  if (!parts || parts->size() < 2 || (*parts)[0].tag != kInteger) return std::nullopt;
  std::uint64_t most = 0;
  if (parts->size() >= 3) {
    // The MAC: its digest's scheme (a PBMAC1 derives), its salt, then its count (1 when left out).
    auto mac = children((*parts)[2], 1);
    if (!mac || mac->size() < 2) return std::nullopt;
    auto digest = children((*mac)[0], 2);
    if (!digest || digest->empty()) return std::nullopt;
    auto scheme = algorithmIterations((*digest)[0], 3);
    auto rounds = mac->size() >= 3 ? count((*mac)[2]) : std::optional<std::uint64_t>(1);
    if (!scheme || !rounds) return std::nullopt;
    most = std::max(*scheme, *rounds);
  }
  // The authenticated safe: a data ContentInfo whose octets are a sequence of ContentInfos.
  auto safe = children((*parts)[1], 1);
  if (!safe || safe->size() < 2 || (*safe)[0].tag != kOid) return std::nullopt;
  if ((*safe)[0].content != kData) return most;  // signed: no password
  auto content = explicitContent((*safe)[1], 2);
  if (!content) return std::nullopt;
  auto bytes = octets(*content, 3);
  if (!bytes) return std::nullopt;
  auto infos = whole(*bytes, 3);
  if (!infos) return std::nullopt;
  auto list = children(*infos, 3);
  if (!list) return std::nullopt;
  for (auto& info : *list) {
    auto n = contentIterations(info, 4);
    if (!n) return std::nullopt;
    most = std::max(most, *n);
  }
  return most;
}

std::optional<std::uint64_t> mostPkcs8Iterations(std::string_view der) {
  auto info = whole(der, 0);
  if (!info) return std::nullopt;
  auto parts = children(*info, 0);
  if (!parts || parts->size() != 2) return std::nullopt;
  return algorithmIterations((*parts)[0], 1);
}

}  // namespace qv
