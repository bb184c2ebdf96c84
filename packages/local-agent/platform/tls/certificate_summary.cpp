// An X.509 certificate's names, validity and alternative names, read from
// its DER bytes with a reader of the few encodings a certificate uses.
#include "platform/tls/certificate_summary.hpp"

#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cstdint>
#include <optional>

#include "platform/base/ascii.hpp"

namespace qv {

namespace {

// DER tags as they stand in the first byte.
enum Tag : unsigned char {
  kBoolean = 0x01,
  kInteger = 0x02,
  kBitString = 0x03,
  kOctetString = 0x04,
  kOid = 0x06,
  kUtf8String = 0x0C,
  kNumericString = 0x12,
  kPrintableString = 0x13,
  kT61String = 0x14,
  kIa5String = 0x16,
  kUtcTime = 0x17,
  kGeneralizedTime = 0x18,
  kVisibleString = 0x1A,
  kUniversalString = 0x1C,
  kBmpString = 0x1E,
  kSequence = 0x30,
  kSet = 0x31,
  kVersion = 0xA0,         // [0] EXPLICIT in the TBSCertificate
  kIssuerUid = 0x81,       // [1] IMPLICIT
  kSubjectUid = 0x82,      // [2] IMPLICIT
  kExtensions = 0xA3,      // [3] EXPLICIT
  kAltRfc822 = 0x81,       // GeneralName choices
  kAltDns = 0x82,
  kAltUri = 0x86,
  kAltIp = 0x87,
};

// Reads DER elements one after another from a span of bytes.
class DerReader {
 public:
  explicit DerReader(std::string_view bytes) : rest_(bytes) {}
  bool empty() const { return rest_.empty(); }
  std::optional<unsigned char> peekTag() const {
    if (rest_.empty()) return std::nullopt;
    return static_cast<unsigned char>(rest_[0]);
  }
  // The next element's contents when its tag is `tag`.
  std::optional<std::string_view> read(unsigned char tag) {
    auto t = peekTag();
    if (!t || *t != tag) return std::nullopt;
    return readAny(nullptr);
  }
  // The next element, whatever its tag (one byte: certificates use no
  // higher tag numbers).
  std::optional<std::string_view> readAny(unsigned char* tag) {
    if (rest_.size() < 2) return std::nullopt;
    auto first = static_cast<unsigned char>(rest_[0]);
    if ((first & 0x1F) == 0x1F) return std::nullopt;
    std::size_t at = 1;
    std::size_t length = static_cast<unsigned char>(rest_[at++]);
    if (length & 0x80) {
      std::size_t count = length & 0x7F;
      if (count == 0 || count > 4 || rest_.size() < at + count) return std::nullopt;  // no indefinite lengths
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = length << 8 | static_cast<unsigned char>(rest_[at++]);
    }
    if (rest_.size() - at < length) return std::nullopt;
    if (tag) *tag = first;
    std::string_view contents = rest_.substr(at, length);
    rest_.remove_prefix(at + length);
    return contents;
  }

 private:
  std::string_view rest_;
};

std::string dottedOid(std::string_view bytes) {
  std::string out;
  std::uint64_t value = 0;
  bool first = true;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (value > (UINT64_MAX >> 7)) return "?";
    value = value << 7 | (b & 0x7F);
    if (b & 0x80) continue;
    if (first) {
      std::uint64_t head = value < 80 ? value / 40 : 2;
      out.append(std::to_string(head)).append(".").append(std::to_string(value - head * 40));
      first = false;
    } else {
      out.append(".").append(std::to_string(value));
    }
    value = 0;
  }
  return out;
}

// The attribute names RFC 4514 gives, and the mail address as most tools show it.
std::string attributeName(std::string_view oid) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kNames = {{
      {"2.5.4.3", "CN"},
      {"2.5.4.5", "serialNumber"},
      {"2.5.4.6", "C"},
      {"2.5.4.7", "L"},
      {"2.5.4.8", "ST"},
      {"2.5.4.9", "STREET"},
      {"2.5.4.10", "O"},
      {"2.5.4.11", "OU"},
      {"2.5.4.12", "title"},
      {"0.9.2342.19200300.100.1.25", "DC"},
      {"0.9.2342.19200300.100.1.1", "UID"},
      {"1.2.840.113549.1.9.1", "emailAddress"},
  }};
  for (auto& [dotted, name] : kNames)
    if (oid == dotted) return std::string(name);
  return std::string(oid);
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A directory string as UTF-8; bytes that are not UTF-8 in a UTF-8 string
// are left for the JSON writer, which marks each.
std::optional<std::string> stringValue(unsigned char tag, std::string_view bytes) {
  std::string out;
  switch (tag) {
    case kUtf8String:
    case kPrintableString:
    case kIa5String:
    case kVisibleString:
    case kNumericString:
      return std::string(bytes);
    case kT61String:  // in practice Latin-1
      for (char c : bytes) appendUtf8(out, static_cast<unsigned char>(c));
      return out;
    case kBmpString:
      if (bytes.size() % 2) return std::nullopt;
      for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t unit = static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
          std::uint32_t low = static_cast<unsigned char>(bytes[i + 2]) << 8 | static_cast<unsigned char>(bytes[i + 3]);
          if (low >= 0xDC00 && low < 0xE000) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
            continue;
          }
        }
        appendUtf8(out, unit);
      }
      return out;
    case kUniversalString:
      if (bytes.size() % 4) return std::nullopt;
      for (std::size_t i = 0; i < bytes.size(); i += 4)
        appendUtf8(out, static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 24 |
                            static_cast<unsigned char>(bytes[i + 1]) << 16 |
                            static_cast<unsigned char>(bytes[i + 2]) << 8 | static_cast<unsigned char>(bytes[i + 3]));
      return out;
    default:
      return std::nullopt;
  }
}

// RFC 4514's escapes for an attribute value.
void appendEscapedValue(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\' ||
                   (i == 0 && (c == '#' || c == ' ')) || (i + 1 == value.size() && c == ' ');
    if (c == '\0') {
      out += "\\00";
      continue;
    }
    if (special) out.push_back('\\');
    out.push_back(c);
  }
}

// A Name as RFC 4514 writes it: the last RDN first, "+" within one. The
// failure names the name's role ("issuer", "subject").
Result<std::string> nameText(std::optional<std::string_view> name, std::string_view role) {
  auto unreadable = [role] { return Failure{std::string("the ").append(role).append(" name does not parse")}; };
  if (!name) return unreadable();
  std::vector<std::string> rdns;
  DerReader sequence(*name);
  while (!sequence.empty()) {
    auto set = sequence.read(kSet);
    if (!set) return unreadable();
    DerReader attributes(*set);
    std::string rdn;
    while (!attributes.empty()) {
      auto pair = attributes.read(kSequence);
      if (!pair) return unreadable();
      DerReader parts(*pair);
      auto oid = parts.read(kOid);
      unsigned char tag = 0;
      auto raw = parts.readAny(&tag);
      if (!oid || !raw) return unreadable();
      if (!rdn.empty()) rdn.push_back('+');
      rdn += attributeName(dottedOid(*oid));
      rdn.push_back('=');
      if (auto value = stringValue(tag, *raw)) {
        appendEscapedValue(rdn, *value);
      } else {
        // RFC 4514: a value of another type as "#" and the hex of its encoding.
        rdn.push_back('#');
        appendHex(rdn, tag, 2);
        appendHex(rdn, raw->size() & 0xFF, 2);
        for (char c : *raw) appendHex(rdn, static_cast<unsigned char>(c), 2);
      }
    }
    rdns.push_back(std::move(rdn));
  }
  std::string out;
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    if (!out.empty()) out.push_back(',');
    out += *it;
  }
  return out;
}

// UTCTime (two-digit years: 50 to 99 are 19xx) or GeneralizedTime, both in
// UTC as DER requires, to RFC 3339; a fraction of a second is dropped.
Result<std::string> timeText(unsigned char tag, std::optional<std::string_view> time) {
  auto unreadable = [] { return Failure{"the validity does not parse"}; };
  if (!time) return unreadable();
  std::string_view t = *time;
  std::string year;
  if (tag == kUtcTime && t.size() == 13 && isDigits(t.substr(0, 2))) {
    year.append(t[0] >= '5' ? "19" : "20").append(t.substr(0, 2));
    t.remove_prefix(2);
  } else if (tag == kGeneralizedTime && t.size() >= 15 && isDigits(t.substr(0, 4))) {
    year = std::string(t.substr(0, 4));
    t.remove_prefix(4);
  } else {
    return unreadable();
  }
  // What is left: MMDDHHMMSS, perhaps ".fff", then Z.
  if (t.size() < 11 || t.back() != 'Z' || !isDigits(t.substr(0, 10))) return unreadable();
  std::string_view fraction = t.substr(10, t.size() - 11);
  if (!fraction.empty() && (tag != kGeneralizedTime || fraction[0] != '.' || fraction.size() < 2 ||
                            !isDigits(fraction.substr(1))))
    return unreadable();
  std::string out = year;
  out.append("-").append(t.substr(0, 2)).append("-").append(t.substr(2, 2));
  out.append("T").append(t.substr(4, 2)).append(":").append(t.substr(6, 2)).append(":").append(t.substr(8, 2));
  out.append("Z");
  return out;
}

// The subjectAltName extension's names that are text or an address.
Result<std::vector<std::string>> readAltNames(std::string_view extensionValue) {
  auto unreadable = [] { return Failure{"the alternative names do not parse"}; };
  std::vector<std::string> out;
  DerReader outer(extensionValue);
  auto names = outer.read(kSequence);
  if (!names) return unreadable();
  DerReader reader(*names);
  while (!reader.empty()) {
    unsigned char tag = 0;
    auto value = reader.readAny(&tag);
    if (!value) return unreadable();
    if (tag == kAltDns || tag == kAltRfc822 || tag == kAltUri) {
      out.emplace_back(*value);
    } else if (tag == kAltIp && value->size() == 4) {
      boost::asio::ip::address_v4::bytes_type bytes;
      std::copy(value->begin(), value->end(), bytes.begin());
      out.push_back(boost::asio::ip::make_address_v4(bytes).to_string());
    } else if (tag == kAltIp && value->size() == 16) {
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(value->begin(), value->end(), bytes.begin());
      out.push_back(boost::asio::ip::make_address_v6(bytes).to_string());
    }
  }
  return out;
}

}  // namespace

Result<CertificateSummary> summarizeCertificate(std::string_view der) {
  DerReader whole(der);
  auto certificate = whole.read(kSequence);
  if (!certificate || !whole.empty()) return Failure{"not a DER certificate"};
  DerReader parts(*certificate);
  auto tbs = parts.read(kSequence);
  if (!tbs || !parts.read(kSequence) || !parts.read(kBitString)) return Failure{"not a DER certificate"};

  DerReader fields(*tbs);
  if (fields.peekTag() == kVersion) fields.readAny(nullptr);
  if (!fields.read(kInteger) || !fields.read(kSequence)) return Failure{"no serial number and signature"};
  CertificateSummary summary;
  auto issuer = nameText(fields.read(kSequence), "issuer");
  if (!issuer) return Failure{issuer.error()};
  summary.issuer = std::move(*issuer);
  auto validity = fields.read(kSequence);
  if (!validity) return Failure{"no validity"};
  DerReader times(*validity);
  unsigned char tag = 0;
  auto notBefore = times.readAny(&tag);
  auto before = timeText(tag, notBefore);
  if (!before) return Failure{before.error()};
  auto notAfter = times.readAny(&tag);
  auto after = timeText(tag, notAfter);
  if (!after) return Failure{after.error()};
  summary.notBefore = std::move(*before);
  summary.notAfter = std::move(*after);
  auto subject = nameText(fields.read(kSequence), "subject");
  if (!subject) return Failure{subject.error()};
  summary.subject = std::move(*subject);
  if (!fields.read(kSequence)) return Failure{"no public key"};
  if (fields.peekTag() == kIssuerUid) fields.readAny(nullptr);
  if (fields.peekTag() == kSubjectUid) fields.readAny(nullptr);
  if (fields.peekTag() == kExtensions) {
    auto wrapped = fields.readAny(nullptr);
    if (!wrapped) return Failure{"the extensions do not parse"};
    DerReader outer(*wrapped);
    auto extensions = outer.read(kSequence);
    if (!extensions) return Failure{"the extensions do not parse"};
    DerReader list(*extensions);
    while (!list.empty()) {
      auto extension = list.read(kSequence);
      if (!extension) return Failure{"the extensions do not parse"};
      DerReader e(*extension);
      auto oid = e.read(kOid);
      if (e.peekTag() == kBoolean) e.readAny(nullptr);
      auto value = e.read(kOctetString);
      if (!oid || !value) return Failure{"the extensions do not parse"};
      if (dottedOid(*oid) != "2.5.29.17") continue;
      auto names = readAltNames(*value);
      if (!names) return Failure{names.error()};
      summary.altNames.insert(summary.altNames.end(), names->begin(), names->end());
    }
  }
  return summary;
}

}  // namespace qv
