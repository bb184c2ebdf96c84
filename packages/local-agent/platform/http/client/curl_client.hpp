// The general client: libcurl's multi interface, one multi handle for each
// io_context, driven by that context's reactor, whose connection cache is the
// pool of the thread that runs it. https with HTTP/2, proxies, name lookups.
#pragma once

#include "platform/http/client/client.hpp"

namespace qv {

// Performs one hop, whatever the request.
asio::awaitable<ClientResponse> performCurlExchange(ClientRequest request);

}  // namespace qv
