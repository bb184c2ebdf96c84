// Standard base64 (RFC 4648), with padding.
#include "platform/base/base64.hpp"

#include <array>

namespace qv {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr auto kValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return values;
}();

void appendGroup(std::string& out, unsigned a, unsigned b, unsigned c) {
  unsigned v = (a << 16) | (b << 8) | c;
  out.push_back(kAlphabet[(v >> 18) & 63]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(kAlphabet[(v >> 6) & 63]);
  out.push_back(kAlphabet[v & 63]);
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  Base64Stream stream;
  stream.append(out, bytes);
  stream.finish(out);
  return out;
}

void Base64Stream::append(std::string& out, std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  // Complete the group a part before left open.
  while (heldCount_ > 0 && heldCount_ < 3 && i < bytes.size()) {
    if (heldCount_ == 2) {
      appendGroup(out, held_[0], held_[1], byte(i++));
      heldCount_ = 0;
      break;
    }
    held_[heldCount_++] = static_cast<unsigned char>(bytes[i++]);
  }
  for (; i + 2 < bytes.size(); i += 3) appendGroup(out, byte(i), byte(i + 1), byte(i + 2));
  for (; i < bytes.size(); ++i) held_[heldCount_++] = static_cast<unsigned char>(bytes[i]);
}

void Base64Stream::finish(std::string& out) {
  if (heldCount_ > 0) {
    unsigned v = (unsigned{held_[0]} << 16) | (heldCount_ == 2 ? unsigned{held_[1]} << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(heldCount_ == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  heldCount_ = 0;
}

namespace {

// Decodes into `out`, which may be the text's own bytes: each group of four
// makes at most three, written behind where it was read. The count made.
Result<std::size_t> decodeInto(std::string_view text, char* out) {
  auto wrongAt = [](std::size_t at) { return Failure{"illegal base64 data at input byte " + std::to_string(at)}; };
  if (text.size() % 4 != 0)
    return Failure{"illegal base64 data: its length, " + std::to_string(text.size()) + ", is not a multiple of 4"};
  std::size_t made = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding only at the very end: "xx==" or "xxx=".
    std::size_t padded = last ? (text[i + 3] == '=') + (text[i + 3] == '=' && text[i + 2] == '=') : 0;
    unsigned v = 0;
    for (std::size_t k = 0; k < 4 - padded; ++k) {
      int value = kValues[static_cast<unsigned char>(text[i + k])];
      if (value < 0) return wrongAt(i + k);
      v = (v << 6) | static_cast<unsigned>(value);
    }
    v <<= 6 * padded;
    out[made++] = static_cast<char>(v >> 16);
    if (padded < 2) out[made++] = static_cast<char>((v >> 8) & 0xFF);
    if (padded < 1) out[made++] = static_cast<char>(v & 0xFF);
  }
  return made;
}

}  // namespace

Result<std::string> base64Decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  auto made = decodeInto(text, out.data());
  if (!made) return Failure{made.error()};
  out.resize(*made);
  return out;
}

Result<std::size_t> base64DecodeInPlace(std::string& text) {
  auto made = decodeInto(text, text.data());
  if (made) text.resize(*made);
  return made;
}

}  // namespace qv
