// The request head grammar with the agent's own storage for the head.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/http/server/request_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::HeadStorage storage;
  qv::RequestParser parser(storage);
  parser.header_limit(1 << 16);
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  std::size_t used = parser.put(boost::asio::const_buffer(data, size), ec);
  if (!ec && parser.is_header_done()) {
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    parser.fields(fields);
    std::vector<char> body(64);
    parser.setBodyBuffer(body.data(), body.size());
    if (!parser.is_done()) parser.put(boost::asio::const_buffer(data + used, size - used), ec);
  }
  return 0;
}
