// gzip bodies: which responses carry one, inflating it as it arrives, and
// the fields that no longer describe the body once it is inflated.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/piece_text.hpp"

namespace qv {

using ResponseFields = std::vector<std::pair<std::string, std::string>>;

// Whether the fields say the body is gzip, in any letter case.
bool saysGzip(const ResponseFields& fields);

// Drops Content-Encoding and Content-Length, which describe the body as sent.
void dropEncodingFields(ResponseFields& fields);

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  enum class Fed { ok, paused, full, damaged };
  // Appends what the bytes inflate to, member after member, until `out`
  // holds `bound` bytes: full when there was more, whatever the ratio, and
  // nothing past the bound is inflated. damaged: error() says why. ended()
  // holds when the last member so far is whole. paused: this call made
  // `turn` bytes (give or take a slice) with bytes of `in` left, of which
  // used() took the first; the rest is for the next call. A bomb's bytes can
  // inflate a thousandfold, so only what is made measures the work.
  Fed feed(std::string_view in, PieceText& out, std::uint64_t bound, std::uint64_t turn = UINT64_MAX);
  // How many bytes of `in` the last feed took: all of them unless it paused.
  std::size_t used() const { return used_; }
  bool ended() const { return ended_; }
  const std::string& error() const { return error_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  bool trailing_ = false;  // past the members: the rest is dropped
  std::size_t used_ = 0;
  std::string error_;
};

}  // namespace qv
