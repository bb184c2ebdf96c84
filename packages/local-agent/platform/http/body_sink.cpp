// A response body as it arrives, inflated and bounded.
#include "platform/http/body_sink.hpp"

namespace qv {

std::string boundReachedText(std::uint64_t bound) {
  return "body exceeds the bound of " + std::to_string(bound) + " bytes; the rest was not read";
}

std::optional<std::size_t> BodySink::takeSome(std::string_view bytes, std::uint64_t turn) {
  if (!error_.empty()) return std::nullopt;
  const std::uint64_t room = bound_ > taken_ ? bound_ - taken_ : 0;
  if (gzip_) {
    const std::size_t before = body_.size();
    const std::uint64_t limit = room > UINT64_MAX - before ? UINT64_MAX : before + room;
    auto fed = gzip_->feed(bytes, body_, limit, turn);
    taken_ += body_.size() - before;
    switch (fed) {
      case GzipDecoder::Fed::ok:
      case GzipDecoder::Fed::paused: return gzip_->used();
      case GzipDecoder::Fed::full: error_ = boundReachedText(bound_); return std::nullopt;
      case GzipDecoder::Fed::damaged: error_ = gzip_->error(); return std::nullopt;
    }
  }
  if (bytes.size() > room) {
    body_.append(bytes.substr(0, static_cast<std::size_t>(room)));
    taken_ += room;
    error_ = boundReachedText(bound_);
    return std::nullopt;
  }
  body_.append(bytes);
  taken_ += bytes.size();
  return bytes.size();
}

}  // namespace qv
