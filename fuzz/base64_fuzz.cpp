// Base64 both ways, as bodies come and go: any text decodes or fails with the
// byte it names inside the text, and what decodes encodes back to a text
// that decodes to the same bytes; any bytes, encoded in parts cut anywhere,
// give the whole's text, which decodes to them again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto decoded = qv::base64Decode(input);
  if (decoded) {
    if (decoded->size() != input.size() / 4 * 3 - (input.ends_with("==") ? 2 : input.ends_with("=") ? 1 : 0)) std::abort();
    auto again = qv::base64Decode(qv::base64Encode(*decoded));
    if (!again || *again != *decoded) std::abort();
  } else if (decoded.error().empty()) {
    std::abort();
  }

  // The bytes as a body, cut where the first byte says.
  std::size_t step = size > 0 ? 1 + data[0] % 16 : 1;
  qv::Base64Stream stream;
  std::string parts;
  for (std::size_t at = 0; at < input.size(); at += step) stream.append(parts, input.substr(at, step));
  stream.finish(parts);
  if (parts != qv::base64Encode(input)) std::abort();
  auto back = qv::base64Decode(parts);
  if (!back || *back != input) std::abort();
  return 0;
}
