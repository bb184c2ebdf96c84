// The target URL check: a URL as a page types it, then (after a line feed,
// which no URL may hold) a Location to resolve against it, as the redirect
// loop resolves one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/client/target_url.hpp"

namespace {

// What goes on the wire is encoded: no blank, control or non-ASCII byte, and
// no fragment.
void checkEncoded(const qv::TargetUrl& t) {
  for (std::string_view text : {std::string_view(t.wire), std::string_view(t.encoded), std::string_view(t.shown)})
    for (char c : text)
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) __builtin_trap();
  if (t.wire.find('#') != std::string::npos) __builtin_trap();
  if (t.wire.compare(0, t.scheme.size() + 3, t.scheme + "://") != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t lf = input.find('\n');
  std::string_view text = input.substr(0, lf);
  auto url = qv::parseTargetUrl(text);
  if (!url) return 0;
  checkEncoded(*url);
  // Encoding is done once: the encoded URL reads back as itself.
  auto again = qv::parseTargetUrl(url->encoded);
  if (!again || again->encoded != url->encoded || again->wire != url->wire) __builtin_trap();
  // Only a URL that was fetched gets a Location: http or https, with a host.
  if (lf == std::string_view::npos || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return 0;
  auto resolved = qv::resolveLocation(*url, input.substr(lf + 1));
  if (resolved) checkEncoded(*resolved);
  return 0;
}
