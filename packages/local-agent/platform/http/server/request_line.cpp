// Rules for reading a request's line and head beyond what the grammar checks.
#include "platform/http/server/request_line.hpp"

#include "platform/base/ascii.hpp"
#include "platform/base/percent.hpp"

namespace qv {

// Splits the request target the way the router needs it.
Result<TargetParts> splitTarget(std::string_view method, std::string_view target) {
  auto namesNothing = [] { return Failure{"the request target names no resource"}; };
  if (target == "*") return TargetParts{target, {}};
  std::string_view rest = target;
  if (rest.empty()) return namesNothing();
  if (rest[0] != '/') {
    if (method == "CONNECT") {
      // Authority form: it names no path.
      if (rest.find('/') != std::string_view::npos) return namesNothing();
      return TargetParts{};
    }
    // Absolute form: a scheme, "//", an authority, then the path.
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return namesNothing();
    if (!isAlpha(static_cast<unsigned char>(rest[0]))) return namesNothing();
    for (std::size_t i = 1; i < colon; ++i) {
      char c = rest[i];
      if (!isAlnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return namesNothing();
    }
    rest.remove_prefix(colon + 1);
    if (!rest.starts_with("//")) return namesNothing();
    rest.remove_prefix(2);
    std::size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    if (!authority.empty() && authority[0] == '[' && authority.find(']') == std::string_view::npos)
      return namesNothing();
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  TargetParts parts;
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    parts.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  parts.path = rest;
  if (!validPercentEscapes(rest)) return namesNothing();
  return parts;
}

VersionKind classifyVersion(std::string_view all, std::size_t& minorAt) {
  std::size_t eol = all.find("\r\n");
  if (eol == std::string_view::npos) return VersionKind::malformed;
  std::string_view line = all.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return VersionKind::malformed;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return VersionKind::malformed;
  std::string_view proto = line.substr(sp2 + 1);
  auto digit = [](char c) { return isDigit(static_cast<unsigned char>(c)); };
  if (proto.size() != 8 || !proto.starts_with("HTTP/") || !digit(proto[5]) || proto[6] != '.' || !digit(proto[7]))
    return VersionKind::malformed;
  // The HTTP/2 connection preface is no HTTP/1 request for the "*" target.
  if (line == "PRI * HTTP/2.0") return VersionKind::h2Preface;
  if (proto[5] != '1') return VersionKind::otherMajor;
  minorAt = sp2 + 1 + 7;
  return VersionKind::laterMinor;
}

bool validHostHeader(std::string_view host) {
  for (char c : host) {
    auto b = static_cast<unsigned char>(c);
    bool ok = isAlnum(b) || std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace qv
