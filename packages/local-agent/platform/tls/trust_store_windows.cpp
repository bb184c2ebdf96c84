// Schannel takes a page's CAs as text, and reads the system's store itself:
// no store is made here.
#include "platform/tls/trust_store.hpp"

namespace qv {

TrustStore::~TrustStore() = default;
void TrustStore::install(void*) const {}

std::shared_ptr<const TrustStore> trustStoreFor(const std::string&) { return nullptr; }

void makeAgentTrustStore() {}
bool agentTrustStoreMade() { return true; }
std::shared_ptr<const TrustStore> agentTrustStore() { return nullptr; }

}  // namespace qv
