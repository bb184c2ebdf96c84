// Reading an HTTP/1.x response the way clients do: leniently where servers
// are careless (bare LF line ends, a status line without a reason, a field
// line without a colon), strictly where framing is at stake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"

namespace qv {

struct ResponseHead {
  int status = 0;
  std::string statusText;  // "404 Not Found", the code alone without a phrase
  bool http10 = false;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
};

// Where the head ends among the bytes received: the offset just past its
// blank line, or npos. Searching starts at `from`, so that a head that comes
// in pieces is not scanned again from its start.
std::size_t findHeadEnd(std::string_view received, std::size_t from = 0);

// The head's text up to and including its blank line.
Result<ResponseHead> parseResponseHead(std::string_view head);

// The same, a few lines at a time, so that a head of thousands of lines can
// be read in slices with the thread's other work between them. The text
// must outlive the parser.
class ResponseHeadParser {
 public:
  explicit ResponseHeadParser(std::string_view head);
  // Reads up to that many more lines; true once the head has been read to
  // its end or to a fault, which result() then holds.
  bool takeLines(std::size_t lines);
  Result<ResponseHead> result();

 private:
  std::string_view rest_;
  ResponseHead head_;
  bool first_ = true, done_ = false;
  std::optional<Failure> failure_;
};

// How the body of a response ends, and whether its connection can carry
// another exchange once the body has been read whole.
struct BodyFraming {
  enum class Kind { none, length, chunked, untilClose };
  Kind kind = Kind::none;
  std::uint64_t length = 0;
  bool reusable = false;
};

Result<BodyFraming> frameBody(const ResponseHead& head, bool headRequest);

// Takes the chunked transfer coding off a body as it arrives.
class ChunkedDecoder {
 public:
  // Appends the chunks' data to out and returns how many bytes of `in` it
  // used: all of them until the last chunk and its trailer have passed.
  // nullopt on malformed input, with error() saying why.
  std::optional<std::size_t> feed(std::string_view in, std::string& out);
  bool done() const { return state_ == State::done; }
  const std::string& error() const { return error_; }

 private:
  enum class State { size, extension, sizeLf, data, dataCr, dataLf, trailerStart, trailerLine, trailerLf, done };
  State state_ = State::size;
  std::uint64_t remaining_ = 0;
  bool sawDigit_ = false;
  std::string error_;
};

}  // namespace qv
