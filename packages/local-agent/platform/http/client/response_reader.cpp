// Reading an HTTP/1.x response: the head, the body's framing and the
// chunked coding.
#include "platform/http/client/response_reader.hpp"

#include <algorithm>

#include "platform/http/client/client.hpp"

#include "platform/base/ascii.hpp"
#include "platform/http/http_tokens.hpp"

namespace qv {

namespace {

std::string joinedValues(const ResponseHead& head, std::string_view name, bool& present) {
  std::string joined;
  present = false;
  for (auto& [n, v] : head.headers) {
    if (!equalsIgnoreCase(n, name)) continue;
    if (present) joined += ", ";
    joined += v;
    present = true;
  }
  return joined;
}

}  // namespace

std::size_t findHeadEnd(std::string_view received, std::size_t from) {
  for (std::size_t i = received.find('\n', from); i != std::string_view::npos; i = received.find('\n', i + 1)) {
    if (i + 1 < received.size() && received[i + 1] == '\n') return i + 2;
    if (i + 2 < received.size() && received[i + 1] == '\r' && received[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

ResponseHeadParser::ResponseHeadParser(std::string_view head) : rest_(head) {
  // One allocation for the fields, however many lines there are.
  head_.headers.reserve(std::min<std::size_t>(std::count(head.begin(), head.end(), '\n'), kMaxResponseFields));
}

bool ResponseHeadParser::takeLines(std::size_t lines) {
  auto fail = [&](Failure failure) {
    failure_ = std::move(failure);
    return done_ = true;
  };
  for (; lines > 0 && !done_; --lines) {
    if (rest_.empty()) {
      if (first_) return fail(Failure{"malformed status line in the response"});
      return done_ = true;
    }
    std::size_t lf = rest_.find('\n');
    std::string_view line = rest_.substr(0, lf);
    rest_.remove_prefix(lf == std::string_view::npos ? rest_.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first_) {
      first_ = false;
      // HTTP/1.x, blanks, three digits; the rest is the reason. Servers
      // that write more than one blank after the version are heard too.
      auto digit = [&](std::size_t i) { return i < line.size() && isDigit(static_cast<unsigned char>(line[i])); };
      if (!line.starts_with("HTTP/1.") || !digit(7) || line.size() < 9 || line[8] != ' ')
        return fail(Failure{"malformed status line in the response"});
      std::size_t code = line.find_first_not_of(' ', 8);
      if (code == std::string_view::npos || !digit(code) || !digit(code + 1) || !digit(code + 2) ||
          (code + 3 < line.size() && line[code + 3] != ' '))
        return fail(Failure{"malformed status line in the response"});
      head_.http10 = line[7] == '0';
      head_.status = (line[code] - '0') * 100 + (line[code + 1] - '0') * 10 + (line[code + 2] - '0');
      head_.statusText = std::string(trimBlanks(line.substr(code)));
      continue;
    }
    if (line.empty()) return done_ = true;
    if ((line[0] == ' ' || line[0] == '\t') && !head_.headers.empty()) {
      // A folded line continues the value before it.
      std::string& value = head_.headers.back().second;
      std::string_view more = trimBlanks(line);
      if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    if (head_.headers.size() >= kMaxResponseFields) return fail(tooManyResponseFields());
    head_.headers.emplace_back(line.substr(0, colon), trimBlanks(line.substr(colon + 1)));
  }
  return done_;
}

Result<ResponseHead> ResponseHeadParser::result() {
  if (failure_) return *failure_;
  return std::move(head_);
}

Result<ResponseHead> parseResponseHead(std::string_view head) {
  ResponseHeadParser parser(head);
  while (!parser.takeLines(kMaxResponseFields)) {
  }
  return parser.result();
}

Result<BodyFraming> frameBody(const ResponseHead& head, bool headRequest) {
  bool hasConnection = false;
  std::string connection = joinedValues(head, "Connection", hasConnection);
  bool keepAlive = head.http10 ? hasToken(connection, "keep-alive") : !hasToken(connection, "close");
  BodyFraming f;
  if (headRequest || head.status < 200 || head.status == 204 || head.status == 304) {
    f.reusable = keepAlive && head.status != 101;
    return f;
  }
  bool hasCoding = false, hasLength = false;
  std::string coding = joinedValues(head, "Transfer-Encoding", hasCoding);
  if (hasCoding) {
    std::size_t comma = coding.rfind(',');
    bool chunked = equalsIgnoreCase(trimBlanks(comma == std::string::npos ? coding : coding.substr(comma + 1)), "chunked");
    f.kind = chunked ? BodyFraming::Kind::chunked : BodyFraming::Kind::untilClose;
    f.reusable = chunked && keepAlive;
    return f;
  }
  std::optional<std::uint64_t> length;
  for (auto& [name, value] : head.headers) {
    if (!equalsIgnoreCase(name, "Content-Length")) continue;
    hasLength = true;
    std::uint64_t v = 0;
    bool valid = !value.empty() && value.size() <= 18;
    for (char c : value) {
      if (!isDigit(static_cast<unsigned char>(c))) valid = false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (!valid || (length && *length != v)) return Failure{"invalid Content-Length in the response"};
    length = v;
  }
  if (hasLength) {
    f.kind = BodyFraming::Kind::length;
    f.length = *length;
    f.reusable = keepAlive;
    return f;
  }
  f.kind = BodyFraming::Kind::untilClose;
  return f;
}

std::optional<std::size_t> ChunkedDecoder::feed(std::string_view in, std::string& out) {
  std::size_t i = 0;
  auto fail = [&](const char* why) -> std::optional<std::size_t> {
    error_ = why;
    return std::nullopt;
  };
  while (i < in.size() && state_ != State::done) {
    char c = in[i];
    switch (state_) {
      case State::size:
        if (int h = hexDigitValue(c); h >= 0) {
          if (remaining_ >> 56) return fail("chunk size too large");
          remaining_ = remaining_ * 16 + static_cast<unsigned>(h);
          sawDigit_ = true;
          ++i;
          break;
        }
        if (!sawDigit_) return fail("invalid chunk size");
        if (c == ';' || c == ' ' || c == '\t') state_ = State::extension;
        else if (c == '\r') state_ = State::sizeLf;
        else if (c == '\n') state_ = remaining_ ? State::data : State::trailerStart;
        else return fail("invalid chunk size");
        ++i;
        break;
      case State::extension:
        if (c == '\n') state_ = remaining_ ? State::data : State::trailerStart;
        ++i;
        break;
      case State::sizeLf:
        if (c != '\n') return fail("invalid chunk size line");
        state_ = remaining_ ? State::data : State::trailerStart;
        ++i;
        break;
      case State::data: {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
        out.append(in.data() + i, take);
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::dataCr;
        break;
      }
      case State::dataCr:
        if (c == '\r') state_ = State::dataLf;
        else if (c == '\n') state_ = State::size, sawDigit_ = false;
        else return fail("missing line end after chunk data");
        ++i;
        break;
      case State::dataLf:
        if (c != '\n') return fail("missing line end after chunk data");
        state_ = State::size;
        sawDigit_ = false;
        ++i;
        break;
      case State::trailerStart:
        if (c == '\r') state_ = State::trailerLf;
        else if (c == '\n') state_ = State::done;
        else state_ = State::trailerLine;
        ++i;
        break;
      case State::trailerLine:
        if (c == '\n') state_ = State::trailerStart;
        ++i;
        break;
      case State::trailerLf:
        if (c != '\n') return fail("malformed trailer");
        state_ = State::done;
        ++i;
        break;
      case State::done:
        break;
    }
  }
  return i;
}

}  // namespace qv
