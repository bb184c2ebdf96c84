// gzip bodies and the fields that describe them.
#include "platform/http/gzip_decoder.hpp"

#include "platform/base/ascii.hpp"

namespace qv {

bool saysGzip(const ResponseFields& fields) {
  for (auto& [name, value] : fields)
    if (equalsIgnoreCase(name, "Content-Encoding") && equalsIgnoreCase(value, "gzip")) return true;
  return false;
}

void dropEncodingFields(ResponseFields& fields) {
  std::erase_if(fields, [](const auto& f) {
    return equalsIgnoreCase(f.first, "Content-Encoding") || equalsIgnoreCase(f.first, "Content-Length");
  });
}

GzipDecoder::GzipDecoder() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }

GzipDecoder::~GzipDecoder() { inflateEnd(&z_); }

bool GzipDecoder::feed(const char* data, std::size_t size, std::string& out) {
  if (!ok_) return false;
  if (trailing_) return true;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z_.avail_in = static_cast<uInt>(size);
  char buf[16384];
  while (z_.avail_in > 0) {
    if (ended_) {
      // A body may hold several members, one after another; bytes after the
      // last one that start no member are dropped, as before, and so is all
      // that follows them, however the body was cut into pieces.
      if (*z_.next_in != 0x1f) {
        trailing_ = true;
        break;
      }
      inflateReset(&z_);
      ended_ = false;
    }
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = inflate(&z_, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z_.avail_out);
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error_ = z_.msg ? std::string("gzip: ") + z_.msg : "gzip: invalid data";
      ok_ = false;
      return false;
    } else if (rc == Z_BUF_ERROR && z_.avail_out != 0) {
      break;
    }
  }
  return true;
}

}  // namespace qv
