// A target's response: the head's end, its parse and the body's framing, and
// the chunked coding, which must give the same bytes however the input is cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client/response_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;

  std::size_t end = qv::findHeadEnd(text);
  // Searching from any point before the blank line finds the same end.
  if (end != std::string_view::npos && cut + 3 <= end && qv::findHeadEnd(text, cut) != end) std::abort();
  if (auto head = qv::parseResponseHead(text.substr(0, end == std::string_view::npos ? size : end)))
    (void)qv::frameBody(*head, (size & 1) != 0);

  qv::ChunkedDecoder whole, split;
  std::string one, two;
  auto usedWhole = whole.feed(text, one);
  auto first = split.feed(text.substr(0, cut), two);
  std::optional<std::size_t> usedSplit = first;
  if (first && !split.done()) {
    auto second = split.feed(text.substr(cut), two);
    usedSplit = second ? std::optional<std::size_t>(*first + *second) : std::nullopt;
  }
  if (usedWhole.has_value() != usedSplit.has_value()) std::abort();
  if (usedWhole && (*usedWhole != *usedSplit || one != two || whole.done() != split.done())) std::abort();
  return 0;
}
