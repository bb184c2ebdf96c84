// HTTP/1.1 over plain TCP, straight to the target: the agent's commonest hop,
// on the io_context's own reactor and without the general client's
// per-transfer machinery, which costs more than the hop itself.
#pragma once

#include "platform/http/client/client.hpp"

namespace qv {

// Whether the direct client serves this request: an http URL reached without
// a proxy, whose host needs no name lookup (an IP address, or localhost) and
// whose path has no dot segments. Everything else goes to the general client.
bool servesDirectly(const ClientRequest& request);

// Performs one hop; the connections of each io_context are pooled by host
// and port and reused for later exchanges.
asio::awaitable<ClientResponse> performDirectExchange(ClientRequest request);

}  // namespace qv
