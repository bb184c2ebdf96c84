// PEM text: the labelled base64 blocks, and writing them back.
#include "platform/tls/pem.hpp"

#include "platform/base/base64.hpp"

namespace qv {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// RFC 7468's labels: printable ASCII, a single hyphen or blank only between
// other characters ("RSA PRIVATE KEY", "X509 CRL").
bool isLabel(std::string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    bool joiner = c == '-' || c == ' ';
    if (c < 0x20 || c > 0x7E) return false;
    if (joiner && (i == 0 || i + 1 == label.size() || label[i - 1] == '-' || label[i - 1] == ' ')) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<PemBlock>> pemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    std::size_t labelStart = at + kBegin.size();
    std::size_t labelEnd = text.find(kDashes, labelStart);
    std::size_t lineEnd = text.find('\n', labelStart);
    if (labelEnd == std::string_view::npos || (lineEnd != std::string_view::npos && labelEnd > lineEnd))
      return Failure{"a BEGIN line is not closed by \"-----\""};
    PemBlock block;
    block.label = std::string(text.substr(labelStart, labelEnd - labelStart));
    if (!isLabel(block.label)) return Failure{"a BEGIN line has no valid label"};
    std::string endLine = std::string(kEnd) + block.label + std::string(kDashes);
    std::size_t bodyStart = labelEnd + kDashes.size();
    std::size_t bodyEnd = text.find(endLine, bodyStart);
    if (bodyEnd == std::string_view::npos) return Failure{"the " + block.label + " block has no END line"};
    std::string_view body = text.substr(bodyStart, bodyEnd - bodyStart);
    // Headers (RFC 1421's encrypted keys) end with a blank line.
    if (std::size_t colon = body.find(':'); colon != std::string_view::npos) {
      std::size_t blank = body.find("\n\n");
      if (std::size_t crlf = body.find("\r\n\r\n"); crlf != std::string_view::npos && crlf < blank) blank = crlf;
      if (blank == std::string_view::npos || blank < colon)
        return Failure{"the " + block.label + " block has a header without the blank line after it"};
      block.hasHeaders = true;
      body.remove_prefix(blank);
    }
    std::string base64;
    base64.reserve(body.size());
    for (char c : body)
      if (!isBlank(c)) base64.push_back(c);
    auto bytes = base64Decode(base64);
    if (!bytes) return Failure{"the " + block.label + " block is not valid base64"};
    block.bytes = std::move(*bytes);
    blocks.push_back(std::move(block));
    at = bodyEnd + endLine.size();
  }
  return blocks;
}

std::string pemText(std::string_view label, std::string_view bytes) {
  std::string encoded = base64Encode(bytes);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 64 + 2 * label.size() + 40);
  out.append(kBegin).append(label).append(kDashes).push_back('\n');
  for (std::size_t i = 0; i < encoded.size(); i += 64) out.append(encoded, i, 64).push_back('\n');
  out.append(kEnd).append(label).append(kDashes).push_back('\n');
  return out;
}

}  // namespace qv
