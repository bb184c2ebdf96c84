// The trust stores made for pages' CAs, on OpenSSL: the agent's bundle read
// once, each page's certificates added to a store of their own.
#include <atomic>
#include <list>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/environment.hpp"
#include "platform/base/sha256.hpp"
#include "platform/tls/openssl_library.hpp"
#include "platform/tls/pem.hpp"
#include "platform/tls/tls_session.hpp"
#include "platform/tls/trust_store.hpp"

namespace qv {

namespace {

// A few pages' CAs at once: a store of a megabyte of certificates holds a
// few megabytes.
constexpr std::size_t kRememberedStores = 8;

// The certificates of a PEM text, as OpenSSL holds them.
std::vector<X509*> certificatesOf(const OpenSsl& ssl, const std::string& pem) {
  std::vector<X509*> out;
  auto blocks = pemBlocks(pem);
  if (!blocks) return out;
  for (auto& block : *blocks) {
    if (block.label != "CERTIFICATE") continue;
    auto* at = reinterpret_cast<const unsigned char*>(block.bytes.data());
    if (X509* cert = ssl.d2i_X509(nullptr, &at, static_cast<long>(block.bytes.size()))) out.push_back(cert);
  }
  return out;
}

// The agent's own trust, read once and shared by every store. Never freed:
// the stores that hold it live as long as the agent.
const std::vector<X509*>& baseCertificates(const OpenSsl& ssl) {
  static const auto* certificates = new std::vector<X509*>(certificatesOf(ssl, baseTrustPem()));
  return *certificates;
}

// As libcurl makes its own: the agent's bundle, the folder it looks
// certificates up in, the page's CAs, and the same rules for chains
// (trusted certificates first; an intermediate among them is an anchor).
X509_STORE* makeStore(const OpenSsl& ssl, const std::string& caPem) {
  X509_STORE* store = ssl.X509_STORE_new();
  if (!store) return nullptr;
  for (X509* cert : baseCertificates(ssl)) ssl.X509_STORE_add_cert(store, cert);
  for (X509* cert : certificatesOf(ssl, caPem)) {
    ssl.X509_STORE_add_cert(store, cert);  // the store holds its own reference
    ssl.X509_free(cert);
  }
  std::string folder = environmentText("SSL_CERT_DIR");
  if (folder.empty()) folder = ssl.X509_get_default_cert_dir();
  ssl.X509_STORE_load_path(store, folder.c_str());
  ssl.X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  ssl.ERR_clear_error();  // a certificate the bundle holds too is no fault
  return store;
}

// The page's first certificate and the hash of them all; the agent's are
// marked apart, so that a page giving the agent's own bundle as its CAs
// shares no connection with those it gave none for.
std::string identityOf(const std::string& caPem, std::string_view mark = "") {
  auto blocks = pemBlocks(caPem);
  if (!blocks || blocks->empty()) return {};
  return pemText("CERTIFICATE", blocks->front().bytes) + "# " + std::string(mark) + sha256Hex(caPem) + "\n";
}

std::atomic<bool> agentStoreMade = false;

// Never freed, as the connections that took it may outlive any order of
// freeing at exit.
std::shared_ptr<const TrustStore> madeAgentStore() {
  static const auto* store = new std::shared_ptr<const TrustStore>([]() -> std::shared_ptr<const TrustStore> {
    const OpenSsl& ssl = openSsl();
    if (!ssl.problem.empty()) return nullptr;
    // Only a bundle of certificates alone, each read: libcurl takes other
    // things from one too (CRLs, trusted certificates with their uses), and
    // is left to read such a bundle itself. No bundle, nothing to read.
    auto blocks = pemBlocks(baseTrustPem());
    if (!blocks || blocks->empty()) return nullptr;
    for (const auto& block : *blocks)
      if (block.label != "CERTIFICATE") return nullptr;
    if (baseCertificates(ssl).size() != blocks->size()) return nullptr;
    std::string identity = identityOf(baseTrustPem(), "agent ");
    X509_STORE* made = makeStore(ssl, "");
    if (!made) return nullptr;
    return std::make_shared<const TrustStore>(made, std::move(identity));
  }());
  return *store;
}

class StoreCache {
 public:
  std::shared_ptr<const TrustStore> find(const Sha256& key) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == key) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    return nullptr;
  }
  void keep(const Sha256& key, std::shared_ptr<const TrustStore> store) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
    entries_.emplace_front(key, std::move(store));
    if (entries_.size() > kRememberedStores) entries_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<Sha256, std::shared_ptr<const TrustStore>>> entries_;  // the most recently used first
};

}  // namespace

TrustStore::~TrustStore() { openSsl().X509_STORE_free(static_cast<X509_STORE*>(store_)); }

void TrustStore::install(void* context) const {
  openSsl().SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store_));
}

std::shared_ptr<const TrustStore> trustStoreFor(const std::string& caPem) {
  if (caPem.empty()) return nullptr;
  const OpenSsl& ssl = openSsl();
  if (!ssl.problem.empty()) return nullptr;
  static StoreCache cache;
  const Sha256 key = sha256(caPem);
  if (auto found = cache.find(key)) return found;
  std::string identity = identityOf(caPem);
  if (identity.empty()) return nullptr;
  X509_STORE* made = makeStore(ssl, caPem);
  if (!made) return nullptr;
  auto store = std::make_shared<const TrustStore>(made, std::move(identity));
  cache.keep(key, store);
  return store;
}

void makeAgentTrustStore() {
  madeAgentStore();
  agentStoreMade.store(true, std::memory_order_release);
}

bool agentTrustStoreMade() { return agentStoreMade.load(std::memory_order_acquire); }

std::shared_ptr<const TrustStore> agentTrustStore() { return agentTrustStoreMade() ? madeAgentStore() : nullptr; }

}  // namespace qv
