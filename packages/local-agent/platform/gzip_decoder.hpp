// Inflating a gzip body as it arrives.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>

namespace qv {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Appends what the bytes inflate to; false on damaged data, error() says why.
  bool feed(const char* data, std::size_t size, std::string& out);
  bool ended() const { return ended_; }
  const std::string& error() const { return error_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  std::string error_;
};

}  // namespace qv
