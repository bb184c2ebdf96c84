// The request a page posts to the forwarding proxy, and how its JSON is read.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/http_message.hpp"

namespace qv {

struct ProxyRequest {
  std::string URL;
  std::string Method;
  std::map<std::string, std::string> Headers;
  std::string Body;
};

// Decodes one well-formed JSON value (null or an object) into the request;
// returns the error text, empty on success. Member names match exactly first,
// then without regard to letter case; later members win, "headers" objects merge.
std::string decodeProxyRequest(std::string_view json, ProxyRequest& out);

// Reads the request body only as far as the end of its first JSON value and
// decodes it; returns the error text, empty on success.
asio::awaitable<std::string> readProxyRequest(Request& request, ProxyRequest& out);

}  // namespace qv
