// HTTP/1.1 over plain TCP, straight to the target: the agent's commonest hop,
// on the io_context's own reactor and without the general client's
// per-transfer machinery, which costs more than the hop itself.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/http/client/client.hpp"

namespace qv {

// Where a hop that the direct client serves goes, found once per hop.
struct DirectTarget {
  std::array<asio::ip::tcp::endpoint, 2> endpoints;  // tried in this order
  std::size_t endpointCount = 0;
  std::string hostField;  // the Host field, without ":80"
  std::string where;      // "host port N", as a failure to connect names it
  std::size_t pathAt = 0; // where the request target starts in the URL
};

// The target of a request the direct client serves: an http URL reached
// without a proxy or HTTP/2, whose host needs no name lookup (an IP address,
// localhost, or a name the page gave an address for) and whose path has no
// dot segments; nothing for everything else, which goes to the general client.
std::optional<DirectTarget> directTargetFor(const ClientRequest& request);

// Performs one hop to its target; the connections of each io_context are
// pooled by where they lead and reused for later exchanges.
asio::awaitable<ClientResponse> performDirectExchange(ClientRequest request, DirectTarget target);
// The same, finding the target itself.
asio::awaitable<ClientResponse> performDirectExchange(ClientRequest request);

}  // namespace qv
