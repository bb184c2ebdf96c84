// Picks a handler by exact path and gives the router's own replies.
#include "platform/http/server/router.hpp"

#include "platform/base/ascii.hpp"
#include "platform/base/percent.hpp"
#include "platform/http/server/reply_shapes.hpp"

namespace qv {

namespace {

// Bytes that may stand unencoded in a path.
bool pathByteNeedsNoEscape(unsigned char c) {
  if (isAlnum(c)) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Bytes that may appear in a path that is already a valid encoding.
bool validEncodedByte(unsigned char c) {
  return pathByteNeedsNoEscape(c) ||
         std::string_view("!'()*[]%").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string hexEscapeNonAscii(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80)
      appendPercentEscape(out, b);
    else
      out.push_back(c);
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

asio::awaitable<void> writeRedirect(ReplyWriter& reply, const Request& request, std::string target) {
  std::string location = hexEscapeNonAscii(target);
  reply.header().set("Location", location);
  bool get = request.method == "GET";
  if (get || request.method == "HEAD") reply.header().set("Content-Type", "text/html; charset=utf-8");
  reply.writeHeader(307);
  if (get) {
    std::string body = "<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n";
    co_await reply.write(body);
  }
}

}  // namespace

namespace {

// True when cleaning would change nothing: a leading "/", and no empty, "."
// or ".." segment except for a final empty one.
bool alreadyClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != path.size()) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = end + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

namespace {

bool isValidEncoding(std::string_view raw) {
  for (char c : raw)
    if (!validEncodedByte(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::string escapedPath(std::string_view raw) {
  std::string decoded;
  if (isValidEncoding(raw) || !percentDecode(raw, decoded)) return std::string(raw);
  std::string out;
  for (char c : decoded) {
    auto b = static_cast<unsigned char>(c);
    if (pathByteNeedsNoEscape(b))
      out.push_back(c);
    else
      appendPercentEscape(out, b);
  }
  return out;
}

bool pathMatches(std::string_view escaped, std::string_view pattern) {
  // Both start with "/"; compare the segments after it pairwise.
  if (escaped.empty() || escaped[0] != '/' || pattern.empty() || pattern[0] != '/') return false;
  escaped.remove_prefix(1);
  pattern.remove_prefix(1);
  std::string decoded;
  for (;;) {
    std::size_t pe = escaped.find('/'), qe = pattern.find('/');
    std::string_view seg = escaped.substr(0, pe), want = pattern.substr(0, qe);
    if (!percentDecode(seg, decoded)) decoded.assign(seg);
    if (want == "*" ? decoded.empty() : decoded != want) return false;
    if ((pe == std::string_view::npos) != (qe == std::string_view::npos)) return false;
    if (pe == std::string_view::npos) return true;
    escaped.remove_prefix(pe + 1);
    pattern.remove_prefix(qe + 1);
  }
}

void Router::add(std::string pattern, Handler handler) {
  routes_.push_back({std::move(pattern), std::move(handler)});
}

// Not a coroutine: the chosen reply's work is handed back to await.
asio::awaitable<void> Router::serve(ReplyWriter& reply, Request& request) const {
  if (request.target == "*") {
    if (request.method == "OPTIONS") {
      reply.header().set("Content-Length", "0");
      reply.writeHeader(200);
    } else {
      if (request.atLeast11()) reply.header().set("Connection", "close");
      reply.writeHeader(400);
    }
    return nothingMore();
  }
  // Nearly every path is sent valid and clean; those cost no copy.
  std::string reencoded;
  std::string_view escaped = request.path;
  if (!isValidEncoding(escaped)) {
    reencoded = escapedPath(escaped);
    escaped = reencoded;
  }
  if (request.method != "CONNECT" && !alreadyClean(escaped)) {
    std::string cleaned = cleanPath(escaped);
    if (cleaned != escaped) {
      if (!request.query.empty()) {
        cleaned.push_back('?');
        cleaned.append(request.query);
      }
      return writeRedirect(reply, request, std::move(cleaned));
    }
  }
  for (auto& route : routes_)
    if (pathMatches(escaped, route.pattern)) return route.handler(reply, request);
  return writePlainError(reply, 404, "404 page not found");
}

}  // namespace qv
