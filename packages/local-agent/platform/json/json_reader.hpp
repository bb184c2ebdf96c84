// Reading JSON: finding where the first value of a stream ends, then walking
// that value with the agent's decoding rules for strings.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Fed the stream piece by piece, tells where its first JSON value ends and
// whether it is well-formed; nothing after the value is looked at.
class JsonValueScanner {
 public:
  enum class State { more, done, failed };

  // Consumes bytes of the piece until the value ends or a fault shows.
  State feed(std::string_view piece);
  // The stream has ended: "EOF" when it held no value, "unexpected EOF" when
  // it ended inside one; a number at the very end is complete.
  State finish();

  State state() const { return state_; }
  // Bytes of the whole stream up to the end of the value (when done).
  std::size_t end() const { return end_; }
  const std::string& error() const { return error_; }

  static constexpr std::size_t kMaxDepth = 10000;

 private:
  enum class Step {
    beginValue, beginValueOrEmptyArray, beginKeyOrEmptyObject, beginKey, afterKey, afterObjectValue,
    afterArrayValue, inString, inStringEscape, inStringHex, numberNegative, numberZero, numberDigits, numberDot,
    numberFraction, numberE, numberESign, numberExponent, inLiteral
  };
  bool step(unsigned char c);  // false: the byte was not consumed (a number ended before it)
  void valueEnded();
  void fail(unsigned char c, std::string_view context);
  void pushContainer(unsigned char c, char kind);

  State state_ = State::more;
  Step step_ = Step::beginValue;
  std::vector<char> containers_;  // '{' or '['
  std::string_view literal_;      // the rest of true, false or null to match
  std::string literalName_;
  int hexLeft_ = 0;
  bool started_ = false;
  std::size_t consumed_ = 0;
  std::size_t end_ = 0;
  std::string error_;
};

// Walks one JSON value. It checks what it walks for itself: on text that is
// not one value (and blanks), the first fault it meets makes failed() true,
// every later call does nothing, and nothing past the text's end is read.
class JsonCursor {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  explicit JsonCursor(std::string_view text) : text_(text) {}

  // The kind the next value starts as; number for any byte that starts none.
  Kind peek();
  // The kind's name as mismatch errors give it: "number", "bool", "string", "array", "object".
  static std::string_view kindName(Kind kind);

  // Every escape decoded; each byte that is not part of well-formed UTF-8 and
  // each lone surrogate escape becomes U+FFFD.
  std::string readString();
  // The same decoded over its own bytes, for a text too large to hold twice:
  // `writable` is the text the cursor walks (the scanner found it to be one
  // value, so no fault needs its bytes), and the bytes go from where the
  // string's opening quote stood; the start and the size of the decoded
  // bytes. Nothing, with nothing read, when the string holds bytes that are
  // not UTF-8, whose replacement characters would outgrow them: the caller
  // reads it as usual then.
  std::optional<std::pair<std::size_t, std::size_t>> readStringInPlace(char* writable);
  void readNull();
  // Any value, checked as the scanner checks it.
  void skipValue();
  // The same, handing back the value's text as it stands: a number's digits,
  // true or false. Empty when the value is faulty.
  std::string_view readValueText();

  // Members: begin, then next until it returns false (the closing brace is consumed).
  void beginObject();
  bool nextMember(std::string& name);

  // Elements: begin, then next until it returns false (the closing bracket
  // is consumed); each true is followed by a read of the element.
  void beginArray();
  bool nextElement();

  // After the value: only blanks may follow.
  void finish();
  bool failed() const { return failed_; }
  // The fault in the scanner's words, as a body read by the scanner would
  // have been refused: "unexpected EOF", "invalid character ..." and so on.
  std::string error() const;

 private:
  struct StringOut;
  bool decodeString(StringOut& out);
  void skipBlanks();
  bool at(char c);
  void fail();
  // Past the comma before the next member or element, or past `close` at
  // the end (false then, as on a fault).
  bool nextEntry(char close);
  std::string_view text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  // For each object or array begun and not yet closed: whether a member
  // or an element was read.
  std::vector<bool> hadMember_;
};

}  // namespace qv
