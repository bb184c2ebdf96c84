// Picks a handler by exact path and gives the router's own replies: the
// answer to target "*", the redirect to a cleaned path and the not-found reply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_message.hpp"

namespace qv {

// The path with "." and ".." segments resolved and runs of "/" joined; a
// leading "/" is added and a trailing one kept.
std::string cleanPath(std::string_view path);

// The path as the router compares it with its cleaned form: as sent when it is
// a valid encoding, else re-encoded.
std::string escapedPath(std::string_view rawPath);

// Segment by segment, each segment percent-decoded, so "%2F" does not split;
// a pattern's segment "*" matches any one segment that is not empty.
bool pathMatches(std::string_view escaped, std::string_view pattern);

class Router {
 public:
  void add(std::string pattern, Handler handler);
  asio::awaitable<void> serve(ReplyWriter& reply, Request& request) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace qv
