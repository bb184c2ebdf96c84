// What a server sends as its certificate, and what a page posts as PEM: the
// DER reader takes any bytes and either fails or gives dates in RFC 3339
// form; the PEM reader takes any text, and every block it finds writes back
// to text that reads as the same block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/tls/certificate_summary.hpp"
#include "platform/tls/pem.hpp"
#include "platform/tls/tls_material.hpp"

namespace {

bool isRfc3339(const std::string& t) {
  return t.size() == 20 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[16] == ':' && t[19] == 'Z';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto summary = qv::summarizeCertificate(input);
  if (summary && (!isRfc3339(summary->notBefore) || !isRfc3339(summary->notAfter))) std::abort();
  if (!summary && summary.error().empty()) std::abort();

  auto blocks = qv::pemBlocks(input);
  if (blocks) {
    for (auto& block : *blocks) {
      auto again = qv::pemBlocks(qv::pemText(block.label, block.bytes));
      if (!again || again->size() != 1 || (*again)[0].bytes != block.bytes || (*again)[0].label != block.label)
        std::abort();
    }
  }
  // A CA text is checked block by block; what passes is only certificates.
  auto checked = qv::checkedCertificatesPem(input, "tls.ca");
  if (checked) {
    auto again = qv::pemBlocks(*checked);
    if (!again || again->empty()) std::abort();
    for (auto& block : *again)
      if (block.label != "CERTIFICATE" || !qv::summarizeCertificate(block.bytes)) std::abort();
  }
  return 0;
}
