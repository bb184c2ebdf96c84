// A response body as it arrives, inflated and bounded.
#include "platform/http/body_sink.hpp"

namespace qv {

std::string boundReachedText(std::uint64_t bound) {
  return "body exceeds the bound of " + std::to_string(bound) + " bytes; the rest was not read";
}

bool BodySink::take(std::string_view bytes) {
  if (!error_.empty()) return false;
  if (gzip_) {
    switch (gzip_->feed(bytes, body_, bound_)) {
      case GzipDecoder::Fed::ok: return true;
      case GzipDecoder::Fed::full: error_ = boundReachedText(bound_); return false;
      case GzipDecoder::Fed::damaged: error_ = gzip_->error(); return false;
    }
  }
  std::uint64_t room = bound_ > body_.size() ? bound_ - body_.size() : 0;
  if (bytes.size() > room) {
    body_.append(bytes.substr(0, static_cast<std::size_t>(room)));
    error_ = boundReachedText(bound_);
    return false;
  }
  body_.append(bytes);
  return true;
}

}  // namespace qv
