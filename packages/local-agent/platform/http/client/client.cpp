// The one door of the outgoing client: which client takes the hop.
#include "platform/http/client/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/offload.hpp"
#include "platform/http/client/curl_client.hpp"
#include "platform/http/client/direct_client.hpp"

namespace qv {

namespace {

// The request line and the fields together; libcurl refuses a head past
// 1 MiB with no more than "Out of memory", so both clients stop short of it
// alike and say why.
constexpr std::size_t kRequestHeadLimit = 1000000;

std::size_t headSize(const ClientRequest& request) {
  std::size_t size = request.method.size() + request.url.size() + 12;
  for (auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
  return size;
}

}  // namespace

asio::awaitable<ClientResponse> performExchange(ClientRequest request) {
  if (std::size_t size = headSize(request); size > kRequestHeadLimit) {
    ClientResponse refused;
    refused.error = "request head too long: the URL (" + std::to_string(request.url.size()) +
                    " bytes) and the fields come to " + std::to_string(size) + " bytes, the limit is " +
                    std::to_string(kRequestHeadLimit);
    // Megabytes of fields, which the kernel takes a while to take back.
    releaseOnAWorker(std::move(request));
    co_return refused;
  }
  // A cancellation that came before the exchange began reaches none of its operations.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    ClientResponse gone;
    gone.error = kPageGone;
    co_return gone;
  }
  // libcurl's set-up of a transfer costs more than the whole hop through the
  // direct client, and plain http straight to the target is the common hop.
  if (auto target = directTargetFor(request))
    co_return co_await performDirectExchange(std::move(request), std::move(*target));
  co_return co_await performCurlExchange(std::move(request));
}

}  // namespace qv
