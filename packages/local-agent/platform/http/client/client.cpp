// The one door of the outgoing client: which client takes the hop.
#include "platform/http/client/client.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "platform/http/client/curl_client.hpp"
#include "platform/http/client/direct_client.hpp"

namespace qv {

asio::awaitable<ClientResponse> performExchange(ClientRequest request) {
  // libcurl's set-up of a transfer costs more than the whole hop through the
  // direct client, and plain http straight to the target is the common hop.
  if (servesDirectly(request)) co_return co_await performDirectExchange(std::move(request));
  co_return co_await performCurlExchange(std::move(request));
}

}  // namespace qv
