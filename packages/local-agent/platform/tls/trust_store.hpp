// A page's CA certificates beside the agent's own trust, made into the TLS
// library's certificate store once, on the worker that settles the page's
// "tls", and kept for the next exchange that gives the same CAs. libcurl
// would otherwise read them, the agent's bundle with them, on the io thread
// for each new connection (a third of a second for a CA text of a
// megabyte, 15 ms for the bundle alone).
#pragma once

#include <memory>
#include <string>

namespace qv {

class TrustStore {
 public:
  TrustStore(void* store, std::string identity) : store_(store), identity_(std::move(identity)) {}
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Puts the store in place of a TLS context's own (OpenSSL's SSL_CTX).
  void install(void* context) const;
  // What stands for the store where libcurl compares CA texts to reuse a
  // connection: one certificate of the page's, which libcurl reads in no
  // time, and the hash of all of them, so that other CAs never match.
  const std::string& identity() const { return identity_; }

 private:
  void* store_;  // an X509_STORE
  std::string identity_;
};

// The store of the agent's trust and `caPem` (checked certificates), made
// or found among the last few made; none where the TLS library takes a CA
// text itself (Schannel) or the store cannot be made: then libcurl is
// handed the text.
std::shared_ptr<const TrustStore> trustStoreFor(const std::string& caPem);

// The store of the agent's trust alone, for the connections a page gives
// no CAs for: libcurl would read the bundle for each of them, about 20 ms
// on the io thread, as a default folder beside the bundle keeps it from
// caching what it read. Made once for the agent's life (the trust it reads
// is named by the environment at start), by makeAgentTrustStore on a
// worker before the first transfer, so that every connection libcurl
// compares was set up the same way; until then, and where the TLS library
// takes no store or the agent trusts no bundle, none.
void makeAgentTrustStore();
bool agentTrustStoreMade();
std::shared_ptr<const TrustStore> agentTrustStore();

}  // namespace qv
