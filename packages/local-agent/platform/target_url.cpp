// Target URLs as a page types them into a request box.
#include "platform/target_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/ascii_text.hpp"
#include "platform/text_quote.hpp"

namespace qv {

namespace {

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Writes upper-case digits: byte 0xE9 becomes %E9.
void appendEscaped(std::string& out, unsigned char c) {
  static const char hex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 0xF]);
}

// A byte a URL may not hold as it is but that a typed URL often does.
bool mereUnencoded(unsigned char c) {
  // The percent sign is left out on purpose, since it may begin a valid escape and encodeForWire
  // decides about it by context.
  return c >= 0x80 || std::string_view(" \"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
}

// The scheme, when the text starts with one.
std::string_view schemeOf(std::string_view text, std::string& error) {
  // Stops at the first character that cannot belong to a scheme, so "/a:b" has none, while
  // "localhost:80" has the scheme "localhost". An empty result may mean no scheme or a leading
  // colon, and only the latter sets the error.
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) error = "missing protocol scheme";
      return text.substr(0, i);
    }
    return {};
  }
  return {};
}

// First malformed escape in the text, as error texts quote it.
std::optional<std::string> badEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // substr stops at the end of the text, so "a%4" reports "%4" and "%zz1" reports "%zz".
    if (i + 2 >= s.size() || hexDigitValue(s[i + 1]) < 0 || hexDigitValue(s[i + 2]) < 0) return std::string(s.substr(i, 3));
    i += 2;
  }
  return std::nullopt;
}

// Returns the fault as text, or an empty string when none is found. It looks at the authority as
// typed, before any byte is encoded.
std::string checkAuthority(std::string_view authority) {
  // The last "@" ends the userinfo, so the host is never taken from text before it.
  std::size_t at = authority.rfind('@');
  std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos) {
    for (char c : authority.substr(0, at))
      if (!isAlnum(static_cast<unsigned char>(c)) &&
          std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos)
        return "invalid userinfo";
  }
  std::string_view host = hostPort, port;
  // An IPv6 address has colons of its own, so the port is sought only after the bracket:
  // "[::1]:80" gives host "[::1]" and port ":80".
  if (!hostPort.empty() && hostPort[0] == '[') {
    std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    host = hostPort.substr(0, close + 1);
    port = hostPort.substr(close + 1);
    if (!port.empty() && port[0] != ':') return "invalid port " + quoteText(port) + " after host";
  } else if (std::size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon);
  }
  // The port still carries its colon here. A colon with no digits after it passes.
  for (char c : port.empty() ? std::string_view{} : port.substr(1))
    if (c < '0' || c > '9') return "invalid port " + quoteText(port) + " after host";
  // What stands inside brackets is left to the URL parser in fromEncoded.
  if (host.empty() || host[0] != '[') {
    for (std::size_t i = 0; i < host.size(); ++i) {
      // Bytes from 0x80 up pass because encodeForWire escapes them afterwards.
      unsigned char c = static_cast<unsigned char>(host[i]);
      if (isAlnum(c) || c >= 0x80 || std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos)
        continue;
      if (c == '%' && i + 2 < host.size() && hexDigitValue(host[i + 1]) >= 0 && hexDigitValue(host[i + 2]) >= 0) continue;
      return "invalid character " + quoteText(host.substr(i, 1)) + " in host name";
    }
  }
  return {};
}

std::optional<TargetUrl> fromEncoded(std::string encoded, std::string& error) {
  auto parsed = boost::urls::parse_uri_reference(encoded);
  if (!parsed) {
    error = parsed.error().message();
    return std::nullopt;
  }
  boost::urls::url_view u = *parsed;
  TargetUrl t;
  // A copy, not a move: u is a view into the local string and is read until the end.
  t.encoded = encoded;
  t.scheme = lowerAscii(std::string_view(u.scheme()));
  t.host = u.host_address();
  t.port = u.port();
  t.hasUserinfo = u.has_userinfo();
  t.user = u.user();
  t.password = u.password();
  t.wire = t.scheme;
  t.wire.append("://");
  t.wire.append(u.encoded_host_and_port());
  if (u.encoded_path().empty())
    t.wire.push_back('/');
  else
    t.wire.append(u.encoded_path());
  if (u.has_query()) {
    t.wire.push_back('?');
    t.wire.append(u.encoded_query());
  }
  t.shown = encoded;
  if (u.has_password()) {
    boost::urls::url redacted = u;
    redacted.set_encoded_password("***");
    t.shown = redacted.buffer();
  }
  return t;
}

// The error must be empty on entry, because a text left in it would be taken for a failure of
// schemeOf. Callers pass a fresh string.
std::optional<std::string> encodeForWire(std::string_view text, std::string& error) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      error = "invalid control character in URL";
      return std::nullopt;
    }
  }
  std::string_view scheme = schemeOf(text, error);
  if (!error.empty()) return std::nullopt;
  std::string out;
  std::string_view rest = text;
  if (!scheme.empty()) {
    out.append(scheme);
    out.push_back(':');
    rest.remove_prefix(scheme.size() + 1);
  }
  // The fragment is cut off first, so that a "/" or "?" within it is not taken for the start of
  // the path or query.
  std::size_t hash = rest.find('#');
  std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash + 1);
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.substr(0, 2) == "//") {
    std::size_t end = rest.find_first_of("/?", 2);
    std::string_view authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    error = checkAuthority(authority);
    if (!error.empty()) return std::nullopt;
    out.append("//");
    for (char c : authority) {
      if (static_cast<unsigned char>(c) >= 0x80)
        appendEscaped(out, static_cast<unsigned char>(c));
      else
        out.push_back(c);
    }
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  std::size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  // Path and fragment must hold well-formed escapes. The query is not checked, since copy repairs
  // it instead.
  if (auto bad = badEscape(path)) {
    error = "invalid URL escape " + quoteText(*bad);
    return std::nullopt;
  }
  if (auto bad = badEscape(fragment)) {
    error = "invalid URL escape " + quoteText(*bad);
    return std::nullopt;
  }
  // Valid escapes go through untouched, so nothing is encoded twice: in a query "a%20b" stays,
  // while "100%" becomes "100%25".
  auto copy = [&](std::string_view part, bool query) {
    for (std::size_t i = 0; i < part.size(); ++i) {
      auto b = static_cast<unsigned char>(part[i]);
      // A stray "%" in a query is sent encoded, as the text stands.
      bool strayPercent = query && b == '%' &&
                          (i + 2 >= part.size() || hexDigitValue(part[i + 1]) < 0 || hexDigitValue(part[i + 2]) < 0);
      if (mereUnencoded(b) || strayPercent || (!query && b == '?'))
        appendEscaped(out, b);
      else
        out.push_back(static_cast<char>(b));
    }
  };
  copy(path, false);
  if (question != std::string_view::npos) {
    out.push_back('?');
    copy(rest.substr(question + 1), true);
  }
  if (hash != std::string_view::npos) {
    out.push_back('#');
    for (char c : fragment) {
      auto b = static_cast<unsigned char>(c);
      // Only the first "#" separates, so a further one is escaped: "#a#b" becomes "#a%23b".
      if (mereUnencoded(b) || b == '#')
        appendEscaped(out, b);
      else
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Encoding comes first because the parser accepts only ASCII text with proper escapes. The error
// is written on failure only.
std::optional<TargetUrl> parseTargetUrl(std::string_view text, std::string& error) {
  std::string cause;
  auto encoded = encodeForWire(text, cause);
  std::optional<TargetUrl> t;
  if (encoded) t = fromEncoded(std::move(*encoded), cause);
  if (!t) error = "parse " + quoteText(text) + ": " + cause;
  return t;
}

std::optional<TargetUrl> resolveLocation(const TargetUrl& base, std::string_view location, std::string& error) {
  std::string cause;
  auto encoded = encodeForWire(location, cause);
  if (encoded) {
    auto ref = boost::urls::parse_uri_reference(*encoded);
    auto baseView = boost::urls::parse_uri_reference(base.encoded);
    if (ref && baseView) {
      boost::urls::url resolved;
      if (auto r = boost::urls::resolve(*baseView, *ref, resolved); r) {
        // Removed before fromEncoded, so neither encoded nor shown carries a fragment.
        resolved.remove_fragment();
        if (auto t = fromEncoded(std::string(resolved.buffer()), cause)) return t;
      } else {
        cause = r.error().message();
      }
    } else {
      cause = ref ? baseView.error().message() : ref.error().message();
    }
  }
  // Each failing step above leaves its reason in cause and falls through to here.
  error = "failed to parse Location header " + quoteText(location) + ": parse " + quoteText(location) + ": " + cause;
  return std::nullopt;
}

}  // namespace qv
