// Standard base64 (RFC 4648), with padding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace qv {

std::string base64Encode(std::string_view bytes);

// Encodes bytes that come in parts: the text is the same however the bytes
// are cut, so a long body can be encoded piece by piece.
class Base64Stream {
 public:
  void append(std::string& out, std::string_view bytes);
  // The last group, padded; the stream may then begin again.
  void finish(std::string& out);

 private:
  unsigned char held_[2] = {};
  std::size_t heldCount_ = 0;
};

// Decoding of RFC 4648's alphabet and padding only: no blanks, no line
// breaks, the length a multiple of four; the unused low bits of a padded
// last group are not looked at, as most decoders do. The error names the
// first byte that is wrong.
Result<std::string> base64Decode(std::string_view text);

// The same over the text's own bytes, which then hold the decoded bytes
// alone; their count. On a failure the text is spoiled.
Result<std::size_t> base64DecodeInPlace(std::string& text);

}  // namespace qv
