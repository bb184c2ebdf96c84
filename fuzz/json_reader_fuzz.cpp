// The posted request's JSON: the scanner's verdict, then the decoding of what
// it accepted, fed any bytes in any pieces.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/proxy_request.hpp"
#include "platform/json/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte chooses where the input is cut in two, to reach split states.
  std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  qv::JsonValueScanner scanner;
  if (scanner.feed(text.substr(0, cut)) == qv::JsonValueScanner::State::more) scanner.feed(text.substr(cut));
  scanner.finish();
  if (scanner.state() == qv::JsonValueScanner::State::done) {
    (void)qv::decodeProxyRequest(text.substr(0, scanner.end()));
  }
  return 0;
}
