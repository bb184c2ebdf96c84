// Client certificates already opened, so that a page that gives the same
// material again costs no key derivation: a few dozen entries, held in
// memory only, the least recently used going first. Shared by every thread.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/result.hpp"
#include "platform/base/sha256.hpp"
#include "platform/tls/tls_settings.hpp"

namespace qv {

class UnlockCache {
 public:
  explicit UnlockCache(std::size_t capacity) : capacity_(capacity) {}

  // The entry for the key, now the most recently used.
  std::optional<Result<TlsSettings>> find(const Sha256& key);
  void keep(const Sha256& key, Result<TlsSettings> opened);

 private:
  std::mutex mutex_;
  std::size_t capacity_;
  std::list<std::pair<Sha256, Result<TlsSettings>>> entries_;  // the most recently used first
};

// The key of the settings' client certificate: every piece that takes part
// in opening it, the passphrase among them, each with its length.
Sha256 unlockKeyOf(const TlsSettings& settings);

}  // namespace qv
