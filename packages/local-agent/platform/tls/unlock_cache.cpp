// The cache of opened client certificates and its key.
#include "platform/tls/unlock_cache.hpp"

#include <string>

namespace qv {

std::optional<Result<TlsSettings>> UnlockCache::find(const Sha256& key) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->first == key) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
  return std::nullopt;
}

void UnlockCache::keep(const Sha256& key, Result<TlsSettings> opened) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
  entries_.emplace_front(key, std::move(opened));
  if (entries_.size() > capacity_) entries_.pop_back();
}

Sha256 unlockKeyOf(const TlsSettings& s) {
  std::string bytes;
  auto add = [&](std::string_view piece) { bytes.append(std::to_string(piece.size())).append(":").append(piece); };
  bytes.push_back(static_cast<char>('0' + static_cast<int>(s.certificateType)));
  add(s.certificate);
  add(s.keyPem);
  add(s.passphrase);
  return sha256(bytes);
}

}  // namespace qv
