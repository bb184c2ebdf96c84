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

GzipDecoder::Fed GzipDecoder::feed(std::string_view in, PieceText& out, std::uint64_t bound) {
  if (!ok_) return Fed::damaged;
  if (trailing_) return Fed::ok;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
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
    std::size_t made = sizeof buf - z_.avail_out;
    std::uint64_t room = bound > out.size() ? bound - out.size() : 0;
    if (made > room) {
      out.append(std::string_view(buf, static_cast<std::size_t>(room)));
      return Fed::full;
    }
    out.append(std::string_view(buf, made));
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error_ = z_.msg ? std::string("gzip: ") + z_.msg : "gzip: invalid data";
      ok_ = false;
      return Fed::damaged;
    } else if (rc == Z_BUF_ERROR && z_.avail_out != 0) {
      break;
    }
  }
  return Fed::ok;
}

}  // namespace qv
