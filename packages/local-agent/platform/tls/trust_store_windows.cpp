// Schannel takes a page's CAs as text: no store is made here.
#include "platform/tls/trust_store.hpp"

namespace qv {

TrustStore::~TrustStore() = default;
void TrustStore::install(void*) const {}

std::shared_ptr<const TrustStore> trustStoreFor(const std::string&) { return nullptr; }

}  // namespace qv
