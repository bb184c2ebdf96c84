// The gzip decoder: any bytes as a body, whole and cut in two, must give the
// same verdict and output; and the input itself, packed as one or two gzip
// members, must inflate back to itself. The first byte picks the cut and the
// packing; the rest is the body.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/gzip_decoder.hpp"

namespace {

// Far above any input's own size, so that only a bomb meets it.
constexpr std::uint64_t kBound = 1 << 20;

struct Inflated {
  bool ok = true, ended = false, full = false;
  std::string out;
  bool operator==(const Inflated&) const = default;
};

// The body fed in two pieces; a body that reached the bound takes no more.
Inflated inflateInTwo(std::string_view body, std::size_t cut) {
  qv::GzipDecoder decoder;
  qv::PieceText out;
  Inflated r;
  for (std::string_view piece : {body.substr(0, cut), body.substr(cut)}) {
    if (!r.ok || r.full || piece.empty()) continue;
    auto fed = decoder.feed(piece, out, kBound);
    r.ok = fed != qv::GzipDecoder::Fed::damaged;
    r.full = fed == qv::GzipDecoder::Fed::full;
  }
  if (out.size() > kBound) std::abort();
  r.out = out.text();
  // Where the bound stopped it, how far the stream had got is not compared.
  r.ended = !r.full && decoder.ended();
  if (!r.ok && decoder.error().rfind("gzip: ", 0) != 0) std::abort();
  return r;
}

std::string gzipped(std::string_view text, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned pick = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  // The cut lies as far into the body as the first byte into its range.
  auto cutOf = [&](std::size_t length) { return pick * length / 255; };

  Inflated whole = inflateInTwo(body, body.size());
  if (inflateInTwo(body, cutOf(body.size())) != whole) std::abort();

  // Packed by zlib: one member, or the text split into two members.
  std::string_view text = body;
  std::size_t split = cutOf(text.size());
  std::string packed = (pick & 1) ? gzipped(text.substr(0, split), 1) + gzipped(text.substr(split), 9)
                                  : gzipped(text, pick % 10);
  Inflated back = inflateInTwo(packed, cutOf(packed.size()));
  if (!back.ok || !back.ended || back.out != text) std::abort();
  return 0;
}
