// The request a page posts to the forwarding proxy, and how its JSON is read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/proxy_options.hpp"
#include "platform/http/http_message.hpp"

namespace qv {

// The plain four members; the opt-in ones land, checked, in ProxyOptions.
struct ProxyRequest {
  std::string URL;
  std::string Method;
  std::map<std::string, std::string> Headers;
  std::string Body;
};

// A decoded request and the first error met, empty when there was none. A
// member of the wrong type does not stop the decoding: the members after it
// are still read, and the first mismatch is the error.
struct ProxyRequestDecoding {
  ProxyRequest request;
  ProxyOptions options;  // settled once the members decoded without a fault
  std::string error;
  bool tooLarge = false;  // the body was refused for its size: error names the bound
  bool ok() const { return error.empty(); }
};

// Decodes one JSON value (null or an object) into the request. Text that is
// not one JSON value and blanks gives its syntax fault alone, in the words the
// scanner would have refused it with.
// Member names match exactly first, then without regard to letter case; later
// members win, objects merge. A type mismatch is told before a bad value,
// and a base64 body is decoded last.
ProxyRequestDecoding decodeProxyRequest(std::string_view json, PostedMembers members = PostedMembers::proxy);

// The same for a text the scanner found to be one JSON value and nothing
// more, which the decoding may write over: the body is decoded where it
// stands and the text's own storage becomes it, so that a large body is never
// held twice.
ProxyRequestDecoding decodeScannedProxyRequest(std::string text, PostedMembers members = PostedMembers::proxy);

// Reads the request body only as far as the end of its first JSON value and
// decodes it. A body longer than `bound` (by its Content-Length, before
// anything is read, or as it arrives) is refused.
asio::awaitable<ProxyRequestDecoding> readProxyRequest(Request& request, std::uint64_t bound,
                                                     PostedMembers members = PostedMembers::proxy);

// readProxyRequest, and the reply to a request it refuses: a 413 (the
// connection then closes, the rest unread) or a 400 that names the fault.
// Gives the decoding only when it stands.
asio::awaitable<std::optional<ProxyRequestDecoding>> readOrRefuseProxyRequest(
    ReplyWriter& reply, Request& request, std::uint64_t bound, PostedMembers members = PostedMembers::proxy);

}  // namespace qv
