// Where a response body goes as it arrives: inflated when it is gzip, held
// in pieces, and cut at a bound, so that no target can make it grow without
// end, whatever it sends and however well it compresses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/piece_text.hpp"
#include "platform/http/gzip_decoder.hpp"

namespace qv {

class BodySink {
 public:
  BodySink(PieceText& body, std::uint64_t bound) : body_(body), bound_(bound) {}

  // From now on the bytes taken are gzip, to be inflated.
  void inflate() { gzip_ = std::make_unique<GzipDecoder>(); }
  bool inflating() const { return gzip_ != nullptr; }
  // Whether the last gzip member taken so far is whole.
  bool gzipEnded() const { return !gzip_ || gzip_->ended(); }

  // Takes bytes of the body as they were sent; false when the body cannot go
  // on: its coding is damaged, or it reached the bound and holds what fitted.
  // error() says which.
  bool take(std::string_view bytes) { return takeSome(bytes, UINT64_MAX).has_value(); }
  // The same, but inflating stops once it has made about `turn` bytes:
  // gives how many of `bytes` it took (all of them unless it stopped so), or
  // nothing when the body cannot go on.
  std::optional<std::size_t> takeSome(std::string_view bytes, std::uint64_t turn);
  const std::string& error() const { return error_; }
  // What the body has come to so far, after decoding; the bound counts it,
  // also when what is held is taken away as it comes (a stream).
  std::uint64_t taken() const { return taken_; }

 private:
  PieceText& body_;
  const std::uint64_t bound_;
  std::uint64_t taken_ = 0;
  std::unique_ptr<GzipDecoder> gzip_;
  std::string error_;
};

// What a body cut at its bound says of itself.
std::string boundReachedText(std::uint64_t bound);

}  // namespace qv
