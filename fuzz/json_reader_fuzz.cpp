// The JSON reader alone: the scanner gives the same verdict however its input
// is cut, and the cursor walks any bytes without reading past their end, to
// the scanner's verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json_reader.hpp"

namespace {

struct Verdict {
  qv::JsonValueScanner::State state;
  std::size_t end;
  std::string error;
  bool operator==(const Verdict&) const = default;
};

Verdict scanInTwo(std::string_view text, std::size_t cut) {
  qv::JsonValueScanner scanner;
  if (scanner.feed(text.substr(0, cut)) == qv::JsonValueScanner::State::more) scanner.feed(text.substr(cut));
  scanner.finish();
  return {scanner.state(), scanner.state() == qv::JsonValueScanner::State::done ? scanner.end() : 0, scanner.error()};
}

// Every cursor call in turn, as a decoder of objects of strings makes them;
// true when the cursor found the text to be one value and blanks.
bool walk(std::string_view text, std::string& error) {
  qv::JsonCursor cursor(text);
  std::string name;
  if (cursor.peek() != qv::JsonCursor::Kind::object) {
    cursor.skipValue();
  } else {
    cursor.beginObject();
    while (cursor.nextMember(name)) {
      switch (cursor.peek()) {
        case qv::JsonCursor::Kind::string: (void)cursor.readString(); break;
        case qv::JsonCursor::Kind::null: cursor.readNull(); break;
        default: cursor.skipValue();
      }
    }
  }
  cursor.finish();
  error = cursor.error();
  return !cursor.failed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  Verdict whole = scanInTwo(text, size);
  if (scanInTwo(text, cut) != whole) std::abort();
  if (whole.state == qv::JsonValueScanner::State::done && whole.end > size) std::abort();
  // The cursor's verdict is the scanner's, blanks after the value allowed.
  std::string error;
  bool one = whole.state == qv::JsonValueScanner::State::done &&
             text.substr(whole.end).find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (walk(text, error) != one) std::abort();
  if (whole.state == qv::JsonValueScanner::State::failed && error != whole.error) std::abort();
  return 0;
}
