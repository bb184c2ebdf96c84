// PEM text (RFC 7468): the labelled base64 blocks, and writing them back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace qv {

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string bytes;  // the decoded contents
  bool hasHeaders = false;  // "Proc-Type: 4,ENCRYPTED" and the like before the base64
};

// Every block of the text, in order; text around and between them is
// passed over. Fails on a block that is not closed or whose base64 is bad.
Result<std::vector<PemBlock>> pemBlocks(std::string_view text);

// One block, its base64 in lines of 64.
std::string pemText(std::string_view label, std::string_view bytes);

}  // namespace qv
