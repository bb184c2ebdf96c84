// What a handler sees of an HTTP exchange.
#include "platform/http/http_message.hpp"

#include "platform/base/ascii.hpp"

namespace qv {

std::string_view Request::header(std::string_view name) const {
  for (auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return v;
  return {};
}

asio::awaitable<std::size_t> Request::readBody(std::span<char> out, error_code& ec) {
  ec = {};
  if (!body) co_return 0;
  co_return co_await body->read(out, ec);
}

}  // namespace qv
