// Target URLs as a page types them into a request box.
#include "platform/http/client/target_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/base/ascii.hpp"
#include "platform/base/percent.hpp"
#include "platform/base/text_quote.hpp"

namespace qv {

namespace {

// A byte a URL may not hold as it is but that a typed URL often does.
bool mereUnencoded(unsigned char c) {
  return c >= 0x80 || std::string_view(" \"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
}

// The scheme, when the text starts with one; empty when it has none.
Result<std::string_view> schemeOf(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view{};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Failure{"missing protocol scheme"};
      return text.substr(0, i);
    }
    return std::string_view{};
  }
  return std::string_view{};
}

// Fails on the first malformed escape in the text, quoting it.
Result<void> checkEscapes(std::string_view s) {
  std::size_t at = firstBadEscape(s);
  if (at == std::string_view::npos) return {};
  return Failure{"invalid URL escape " + quoteText(s.substr(at, 3))};
}

// Fails on the first part of the authority that the URL grammar refuses.
Result<void> checkAuthority(std::string_view authority) {
  std::size_t at = authority.rfind('@');
  std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos) {
    for (char c : authority.substr(0, at))
      if (!isAlnum(static_cast<unsigned char>(c)) &&
          std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos)
        return Failure{"invalid userinfo"};
  }
  std::string_view host = hostPort, port;
  if (!hostPort.empty() && hostPort[0] == '[') {
    std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return Failure{"missing ']' in host"};
    host = hostPort.substr(0, close + 1);
    port = hostPort.substr(close + 1);
    if (!port.empty() && port[0] != ':') return Failure{"invalid port " + quoteText(port) + " after host"};
    // A zone names an interface of this machine; the URL grammar the agent
    // reads has no room for one.
    if (host.find('%') != std::string_view::npos)
      return Failure{"IPv6 zone identifier in host " + quoteText(host) + " is not supported"};
  } else if (std::size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon);
  }
  for (char c : port.empty() ? std::string_view{} : port.substr(1))
    if (c < '0' || c > '9') return Failure{"invalid port " + quoteText(port) + " after host"};
  if (host.empty() || host[0] != '[') {
    for (std::size_t i = 0; i < host.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(host[i]);
      if (isAlnum(c) || c >= 0x80 || std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos)
        continue;
      if (c == '%' && i + 2 < host.size() && hexDigitValue(host[i + 1]) >= 0 && hexDigitValue(host[i + 2]) >= 0) continue;
      return Failure{"invalid character " + quoteText(host.substr(i, 1)) + " in host name"};
    }
  }
  return {};
}

Result<TargetUrl> fromEncoded(std::string encoded) {
  auto parsed = boost::urls::parse_uri_reference(encoded);
  if (!parsed) return Failure{parsed.error().message()};
  boost::urls::url_view u = *parsed;
  TargetUrl t;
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

Result<std::string> encodeForWire(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return Failure{"invalid control character in URL"};
  }
  auto schemeFound = schemeOf(text);
  if (!schemeFound) return Failure{schemeFound.error()};
  std::string_view scheme = *schemeFound;
  std::string out;
  std::string_view rest = text;
  if (!scheme.empty()) {
    out.append(scheme);
    out.push_back(':');
    rest.remove_prefix(scheme.size() + 1);
  }
  std::size_t hash = rest.find('#');
  std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash + 1);
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.starts_with("//")) {
    std::size_t end = rest.find_first_of("/?", 2);
    std::string_view authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    if (auto checked = checkAuthority(authority); !checked) return Failure{checked.error()};
    out.append("//");
    for (char c : authority) {
      if (static_cast<unsigned char>(c) >= 0x80)
        appendPercentEscape(out, static_cast<unsigned char>(c));
      else
        out.push_back(c);
    }
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  std::size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  for (std::string_view part : {path, fragment})
    if (auto checked = checkEscapes(part); !checked) return Failure{checked.error()};
  auto copy = [&](std::string_view part, bool query) {
    for (std::size_t i = 0; i < part.size(); ++i) {
      auto b = static_cast<unsigned char>(part[i]);
      // A stray "%" in a query is sent encoded, as the text stands.
      bool strayPercent = query && b == '%' &&
                          (i + 2 >= part.size() || hexDigitValue(part[i + 1]) < 0 || hexDigitValue(part[i + 2]) < 0);
      if (mereUnencoded(b) || strayPercent || (!query && b == '?'))
        appendPercentEscape(out, b);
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
      if (mereUnencoded(b) || b == '#')
        appendPercentEscape(out, b);
      else
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result<TargetUrl> parseTargetUrl(std::string_view text) {
  auto encoded = encodeForWire(text);
  if (!encoded) return Failure{"parse " + quoteText(text) + ": " + encoded.error()};
  auto t = fromEncoded(std::move(*encoded));
  if (!t) return Failure{"parse " + quoteText(text) + ": " + t.error()};
  return t;
}

namespace {

// The Location resolved against the URL that received it; a failure in the
// words of the URL rules alone.
Result<TargetUrl> resolveEncoded(const TargetUrl& base, std::string_view location) {
  auto encoded = encodeForWire(location);
  if (!encoded) return Failure{encoded.error()};
  auto ref = boost::urls::parse_uri_reference(*encoded);
  if (!ref) return Failure{ref.error().message()};
  auto baseView = boost::urls::parse_uri_reference(base.encoded);
  if (!baseView) return Failure{baseView.error().message()};
  boost::urls::url resolved;
  if (auto r = boost::urls::resolve(*baseView, *ref, resolved); !r) return Failure{r.error().message()};
  resolved.remove_fragment();
  return fromEncoded(std::string(resolved.buffer()));
}

}  // namespace

Result<TargetUrl> resolveLocation(const TargetUrl& base, std::string_view location) {
  auto t = resolveEncoded(base, location);
  if (t) return t;
  return Failure{"failed to parse Location header " + quoteText(location) + ": parse " + quoteText(location) + ": " +
                 t.error()};
}

}  // namespace qv
