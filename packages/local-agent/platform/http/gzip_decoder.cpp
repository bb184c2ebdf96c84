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

GzipDecoder::Fed GzipDecoder::feed(std::string_view in, PieceText& out, std::uint64_t bound, std::uint64_t turn) {
  used_ = in.size();
  if (!ok_) return Fed::damaged;
  if (trailing_) return Fed::ok;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  std::uint64_t made = 0;
  // A call that filled the buffer may have more to give without more input.
  bool filled = false;
  Fed fed = Fed::ok;
  while (z_.avail_in > 0 || filled) {
    if (ended_) {
      if (z_.avail_in == 0) break;
      // A body may hold several members, one after another; bytes after the
      // last one that start no member are dropped, as before, and so is all
      // that follows them, however the body was cut into pieces.
      if (*z_.next_in != 0x1f) {
        trailing_ = true;
        z_.avail_in = 0;
        break;
      }
      inflateReset(&z_);
      ended_ = false;
    }
    // Only a call with input left pauses: what is pending without input is
    // a slice at most, and the next call may bring none.
    if (made >= turn && z_.avail_in > 0) {
      fed = Fed::paused;
      break;
    }
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = inflate(&z_, Z_NO_FLUSH);
    std::size_t slice = sizeof buf - z_.avail_out;
    filled = z_.avail_out == 0;
    made += slice;
    std::uint64_t room = bound > out.size() ? bound - out.size() : 0;
    if (slice > room) {
      out.append(std::string_view(buf, static_cast<std::size_t>(room)));
      return Fed::full;
    }
    out.append(std::string_view(buf, slice));
    if (rc == Z_STREAM_END) {
      ended_ = true;
      filled = false;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error_ = z_.msg ? std::string("gzip: ") + z_.msg : "gzip: invalid data";
      ok_ = false;
      return Fed::damaged;
    } else if (rc == Z_BUF_ERROR && z_.avail_out != 0) {
      break;
    }
  }
  used_ = in.size() - z_.avail_in;
  return fed;
}

}  // namespace qv
