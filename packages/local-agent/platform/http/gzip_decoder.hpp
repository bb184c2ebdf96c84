// gzip bodies: which responses carry one, inflating it as it arrives, and
// the fields that no longer describe the body once it is inflated.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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

  // Appends what the bytes inflate to, member after member; false on damaged
  // data, error() says why. ended() holds when the last member so far is whole.
  bool feed(const char* data, std::size_t size, std::string& out);
  bool ended() const { return ended_; }
  const std::string& error() const { return error_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  bool trailing_ = false;  // past the members: the rest is dropped
  std::string error_;
};

}  // namespace qv
