// Reading JSON: the scanner that finds the first value's end and checks its
// syntax, and the cursor that walks the value.
#include "platform/json/json_reader.hpp"

#include <cstring>

#include "platform/base/ascii.hpp"
#include "platform/base/text_quote.hpp"
#include "platform/base/utf8.hpp"

namespace qv {

namespace {

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The offending byte as error texts show it: 'x', '\n', '"', '\''.
std::string quoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  appendUtf8(utf8, c);
  std::string quoted = quoteText(utf8);
  quoted.front() = '\'';
  quoted.back() = '\'';
  return quoted;
}

}  // namespace

void JsonValueScanner::fail(unsigned char c, std::string_view context) {
  state_ = State::failed;
  error_ = "invalid character " + quoteByte(c) + " " + std::string(context);
}

void JsonValueScanner::pushContainer(unsigned char c, char kind) {
  if (containers_.size() >= kMaxDepth) {
    // Deeper than any request needs; refused before it costs more.
    fail(c, "exceeded max depth");
    return;
  }
  containers_.push_back(kind);
}

void JsonValueScanner::valueEnded() {
  if (containers_.empty()) {
    state_ = State::done;
    return;
  }
  step_ = containers_.back() == '{' ? Step::afterObjectValue : Step::afterArrayValue;
}

bool JsonValueScanner::step(unsigned char c) {
  switch (step_) {
    case Step::beginValueOrEmptyArray:
      if (isBlank(c)) return true;
      if (c == ']') {
        containers_.pop_back();
        valueEnded();
        return true;
      }
      [[fallthrough]];
    case Step::beginValue:
      if (isBlank(c)) return true;
      started_ = true;
      switch (c) {
        case '{':
          pushContainer(c, '{');
          step_ = Step::beginKeyOrEmptyObject;
          return true;
        case '[':
          pushContainer(c, '[');
          step_ = Step::beginValueOrEmptyArray;
          return true;
        case '"':
          step_ = Step::inString;
          return true;
        case '-':
          step_ = Step::numberNegative;
          return true;
        case '0':
          step_ = Step::numberZero;
          return true;
        case 't':
          literal_ = "rue";
          literalName_ = "true";
          step_ = Step::inLiteral;
          return true;
        case 'f':
          literal_ = "alse";
          literalName_ = "false";
          step_ = Step::inLiteral;
          return true;
        case 'n':
          literal_ = "ull";
          literalName_ = "null";
          step_ = Step::inLiteral;
          return true;
        default:
          if (c >= '1' && c <= '9') {
            step_ = Step::numberDigits;
            return true;
          }
          fail(c, "looking for beginning of value");
          return true;
      }
    case Step::beginKeyOrEmptyObject:
      if (isBlank(c)) return true;
      if (c == '}') {
        containers_.pop_back();
        valueEnded();
        return true;
      }
      [[fallthrough]];
    case Step::beginKey:
      if (isBlank(c)) return true;
      if (c != '"') {
        fail(c, "looking for beginning of object key string");
        return true;
      }
      // The key is a string; afterKey follows when it ends.
      containers_.push_back(':');
      step_ = Step::inString;
      return true;
    case Step::afterKey:
      if (isBlank(c)) return true;
      if (c != ':') {
        fail(c, "after object key");
        return true;
      }
      step_ = Step::beginValue;
      return true;
    case Step::afterObjectValue:
      if (isBlank(c)) return true;
      if (c == ',') {
        step_ = Step::beginKey;
      } else if (c == '}') {
        containers_.pop_back();
        valueEnded();
      } else {
        fail(c, "after object key:value pair");
      }
      return true;
    case Step::afterArrayValue:
      if (isBlank(c)) return true;
      if (c == ',') {
        step_ = Step::beginValue;
      } else if (c == ']') {
        containers_.pop_back();
        valueEnded();
      } else {
        fail(c, "after array element");
      }
      return true;
    case Step::inString:
      if (c == '"') {
        if (!containers_.empty() && containers_.back() == ':') {
          containers_.pop_back();
          step_ = Step::afterKey;
        } else {
          valueEnded();
        }
      } else if (c == '\\') {
        step_ = Step::inStringEscape;
      } else if (c < 0x20) {
        fail(c, "in string literal");
      }
      return true;
    case Step::inStringEscape:
      if (c == 'u') {
        hexLeft_ = 4;
        step_ = Step::inStringHex;
      } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) != std::string_view::npos) {
        step_ = Step::inString;
      } else {
        fail(c, "in string escape code");
      }
      return true;
    case Step::inStringHex:
      if (hexDigitValue(static_cast<char>(c)) < 0) {
        fail(c, "in \\u hexadecimal character escape");
        return true;
      }
      if (--hexLeft_ == 0) step_ = Step::inString;
      return true;
    case Step::numberNegative:
      if (c == '0') {
        step_ = Step::numberZero;
      } else if (c >= '1' && c <= '9') {
        step_ = Step::numberDigits;
      } else {
        fail(c, "in numeric literal");
      }
      return true;
    case Step::numberDigits:
      if (isDigit(c)) return true;
      [[fallthrough]];
    case Step::numberZero:
      if (c == '.') {
        step_ = Step::numberDot;
        return true;
      }
      if (c == 'e' || c == 'E') {
        step_ = Step::numberE;
        return true;
      }
      valueEnded();
      return false;
    case Step::numberDot:
      if (!isDigit(c)) {
        fail(c, "after decimal point in numeric literal");
        return true;
      }
      step_ = Step::numberFraction;
      return true;
    case Step::numberFraction:
      if (isDigit(c)) return true;
      if (c == 'e' || c == 'E') {
        step_ = Step::numberE;
        return true;
      }
      valueEnded();
      return false;
    case Step::numberE:
      if (c == '+' || c == '-') {
        step_ = Step::numberESign;
        return true;
      }
      [[fallthrough]];
    case Step::numberESign:
      if (!isDigit(c)) {
        fail(c, "in exponent of numeric literal");
        return true;
      }
      step_ = Step::numberExponent;
      return true;
    case Step::numberExponent:
      if (isDigit(c)) return true;
      valueEnded();
      return false;
    case Step::inLiteral:
      if (c != static_cast<unsigned char>(literal_.front())) {
        fail(c, "in literal " + literalName_ + " (expecting " + quoteByte(static_cast<unsigned char>(literal_.front())) +
                    ")");
        return true;
      }
      literal_.remove_prefix(1);
      if (literal_.empty()) valueEnded();
      return true;
  }
  return true;
}

JsonValueScanner::State JsonValueScanner::feed(std::string_view piece) {
  std::size_t i = 0;
  while (state_ == State::more && i < piece.size()) {
    // The bytes inside a string that need no look of their own go by in a run.
    if (step_ == Step::inString) {
      while (i < piece.size() && static_cast<unsigned char>(piece[i]) >= 0x20 && piece[i] != '"' && piece[i] != '\\') ++i;
      if (i == piece.size()) break;
    }
    if (step(static_cast<unsigned char>(piece[i]))) ++i;
    if (state_ == State::done) end_ = consumed_ + i;
  }
  consumed_ += i;
  return state_;
}

JsonValueScanner::State JsonValueScanner::finish() {
  if (state_ != State::more) return state_;
  bool numberEnds = containers_.empty() &&
                    (step_ == Step::numberZero || step_ == Step::numberDigits || step_ == Step::numberFraction ||
                     step_ == Step::numberExponent);
  if (numberEnds) {
    state_ = State::done;
    end_ = consumed_;
    return state_;
  }
  state_ = State::failed;
  error_ = started_ ? "unexpected EOF" : "EOF";
  return state_;
}

void JsonCursor::fail() {
  failed_ = true;
  pos_ = text_.size();  // nothing more is read
}

void JsonCursor::skipBlanks() {
  while (pos_ < text_.size() && isBlank(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

bool JsonCursor::at(char c) { return pos_ < text_.size() && text_[pos_] == c; }

JsonCursor::Kind JsonCursor::peek() {
  skipBlanks();
  switch (pos_ < text_.size() ? text_[pos_] : '\0') {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't':
    case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default: return Kind::number;
  }
}

std::string_view JsonCursor::kindName(Kind kind) {
  switch (kind) {
    case Kind::object: return "object";
    case Kind::array: return "array";
    case Kind::string: return "string";
    case Kind::boolean: return "bool";
    case Kind::null: return "null";
    case Kind::number: return "number";
  }
  return "value";
}

namespace {

bool isPlainStringByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
}

}  // namespace

// Where a decoded string goes: appended to a text of its own, or written
// over its own source bytes from `at` on.
struct JsonCursor::StringOut {
  std::string* text = nullptr;
  char* over = nullptr;
  std::size_t at = 0;
  void append(std::string_view bytes) {
    if (text) {
      text->append(bytes);
    } else {
      std::memmove(over + at, bytes.data(), bytes.size());
      at += bytes.size();
    }
  }
  void push(char c) { append(std::string_view(&c, 1)); }
};

bool JsonCursor::decodeString(StringOut& out) {
  skipBlanks();
  if (!at('"')) {
    fail();
    return false;
  }
  ++pos_;
  // Four hexadecimal digits at the position, or -1.
  auto hex4 = [&](std::size_t from) -> long {
    if (text_.size() - from < 4) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int digit = hexDigitValue(text_[from + k]);
      if (digit < 0) return -1;
      v = v * 16 + digit;
    }
    return v;
  };
  for (;;) {
    if (pos_ >= text_.size()) {
      fail();  // no closing quote
      return false;
    }
    // Runs of plain ASCII go over whole: a long body is mostly such a run.
    std::size_t run = pos_;
    while (run < text_.size() && isPlainStringByte(text_[run])) ++run;
    if (run > pos_) {
      out.append(text_.substr(pos_, run - pos_));
      pos_ = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      fail();
      return false;
    }
    if (c == '\\') {
      char e = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
      pos_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/': out.push(e); break;
        case 'b': out.push('\b'); break;
        case 'f': out.push('\f'); break;
        case 'n': out.push('\n'); break;
        case 'r': out.push('\r'); break;
        case 't': out.push('\t'); break;
        case 'u': {
          long cp = hex4(pos_);
          if (cp < 0) {
            fail();
            return false;
          }
          pos_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && at('\\') && pos_ + 1 < text_.size() && text_[pos_ + 1] == 'u') {
            long low = hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a surrogate left alone
          std::string utf8;
          appendUtf8(utf8, static_cast<char32_t>(cp));
          out.append(utf8);
          break;
        }
        default:
          fail();
          return false;
      }
      continue;
    }
    char32_t cp;
    std::size_t len = decodeUtf8(text_, pos_, cp);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++pos_;
    } else {
      out.append(text_.substr(pos_, len));
      pos_ += len;
    }
  }
}

std::string JsonCursor::readString() {
  std::string text;
  StringOut out{&text};
  if (!decodeString(out)) return {};
  return text;
}

std::optional<std::pair<std::size_t, std::size_t>> JsonCursor::readStringInPlace(char* writable) {
  // Every step writes no more than it read but a byte that is not UTF-8,
  // which becomes three: a string without such bytes fits over itself.
  skipBlanks();
  std::size_t start = pos_;
  if (!at('"')) {
    fail();
    return std::nullopt;
  }
  for (std::size_t i = pos_ + 1; i < text_.size() && text_[i] != '"';) {
    if (text_[i] == '\\') {
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(text_[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = decodeUtf8(text_, i, cp);
    if (len == 0) return std::nullopt;
    i += len;
  }
  StringOut out{nullptr, writable, start};
  if (!decodeString(out)) return std::nullopt;
  return std::pair{start, out.at - start};
}

void JsonCursor::readNull() {
  skipBlanks();
  if (text_.substr(pos_, 4) != "null") return fail();
  pos_ += 4;
}

void JsonCursor::skipValue() {
  if (failed_) return;
  // The scanner checks the value and finds its end; a number at the very end
  // of the text is complete.
  JsonValueScanner scanner;
  scanner.feed(text_.substr(pos_));
  if (scanner.finish() != JsonValueScanner::State::done) return fail();
  pos_ += scanner.end();
}

std::string_view JsonCursor::readValueText() {
  skipBlanks();
  std::size_t from = pos_;
  skipValue();
  return failed_ ? std::string_view() : text_.substr(from, pos_ - from);
}

void JsonCursor::beginObject() {
  skipBlanks();
  if (!at('{')) return fail();
  ++pos_;
  hadMember_.push_back(false);
}

void JsonCursor::beginArray() {
  skipBlanks();
  if (!at('[')) return fail();
  ++pos_;
  hadMember_.push_back(false);
}

bool JsonCursor::nextEntry(char close) {
  if (failed_ || hadMember_.empty()) {
    fail();
    return false;
  }
  skipBlanks();
  if (at(close)) {
    ++pos_;
    hadMember_.pop_back();
    return false;
  }
  if (hadMember_.back()) {
    if (!at(',')) {
      fail();
      return false;
    }
    ++pos_;
  }
  hadMember_.back() = true;
  return true;
}

bool JsonCursor::nextElement() { return nextEntry(']'); }

bool JsonCursor::nextMember(std::string& name) {
  if (!nextEntry('}')) return false;
  name = readString();
  skipBlanks();
  if (!at(':')) {
    fail();
    return false;
  }
  ++pos_;
  return true;
}

void JsonCursor::finish() {
  skipBlanks();
  if (pos_ < text_.size() || !hadMember_.empty()) fail();
}

std::string JsonCursor::error() const {
  if (!failed_) return {};
  JsonValueScanner scanner;
  scanner.feed(text_);
  if (scanner.finish() == JsonValueScanner::State::failed) return scanner.error();
  std::size_t after = scanner.end();
  while (after < text_.size() && isBlank(static_cast<unsigned char>(text_[after]))) ++after;
  if (after < text_.size())
    return "invalid character " + quoteByte(static_cast<unsigned char>(text_[after])) + " after top-level value";
  // The text is one value and blanks: the walk did not follow it (a member
  // asked for where no object began), which is no fault of the text.
  return "json: the cursor was not walked as the value stands";
}

}  // namespace qv
