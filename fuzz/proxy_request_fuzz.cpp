// The posted request: the scanner, fed any bytes in two pieces, then the
// decoding of the value it found (its opt-in members settled), as the proxy
// reads a body, both over the text itself and copying, which must agree;
// and the decoder alone on the same bytes, which must refuse what is not one
// JSON value without reading past the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/proxy_request.hpp"
#include "platform/json/json_reader.hpp"

namespace {

bool same(const qv::ProxyRequestDecoding& a, const qv::ProxyRequestDecoding& b) {
  return a.error == b.error && a.request.URL == b.request.URL && a.request.Method == b.request.Method &&
         a.request.Headers == b.request.Headers && a.request.Body == b.request.Body && a.options == b.options;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte chooses where the input is cut in two, to reach split states.
  std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  qv::JsonValueScanner scanner;
  if (scanner.feed(text.substr(0, cut)) == qv::JsonValueScanner::State::more) scanner.feed(text.substr(cut));
  scanner.finish();

  auto direct = qv::decodeProxyRequest(text);
  if (scanner.state() == qv::JsonValueScanner::State::done) {
    auto scanned = qv::decodeProxyRequest(text.substr(0, scanner.end()));
    // What the scanner accepted the cursor accepts too: at most a mismatch,
    // or an opt-in member's value that the error names in quotes.
    if (!scanned.ok() && scanned.error.rfind("json: cannot unmarshal ", 0) != 0 && scanned.error.rfind('"', 0) != 0)
      std::abort();
    // The proxy's own way: the body decoded where it stands in the text.
    if (!same(qv::decodeScannedProxyRequest(std::string(text.substr(0, scanner.end()))), scanned)) std::abort();
    // Blanks after the value change nothing; anything else is refused.
    if (blank(text.substr(scanner.end())) ? !same(scanned, direct) : direct.ok()) std::abort();
  } else if (direct.ok() || direct.error != scanner.error()) {
    std::abort();
  }
  return 0;
}
