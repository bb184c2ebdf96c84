// The confirmed pairings, kept in the user's state folder and shared with
// any other agent of the same user: every change re-reads the file under
// its lock, applies itself and writes the file whole again.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/kept_pairing.hpp"
#include "platform/base/result.hpp"
#include "platform/state/whole_file.hpp"

namespace qv {

class KeptPairings {
 public:
  // The folder that holds pairings.json, or why there is none (then nothing
  // can be kept, and confirming a pairing fails).
  explicit KeptPairings(Result<std::filesystem::path> folder);

  // Reads the file when there is one; a file that cannot be read or parsed
  // is moved aside, with a log line.
  void load();

  enum class Use { admitted, otherOrigin, forgotten, lapsed, unknown };
  // What a request with this token may do from this origin; an admitted use
  // is the pairing's last use (written at most once a minute).
  Use use(std::string_view tokenSha256, std::string_view origin, std::int64_t nowMs);

  Result<void> add(KeptPairing pairing, std::int64_t nowMs);

  // Forgets the pairing when it is of the origin (any when it is empty);
  // false when there is no such pairing.
  Result<bool> forget(std::string_view id, std::string_view origin, std::int64_t nowMs);

  // The pairings of the origin (all when it is empty), as of the file.
  std::vector<KeptPairing> list(std::string_view origin, std::int64_t nowMs);

  static constexpr std::int64_t kUseWriteIntervalMs = 60 * 1000;

 private:
  // Changes the pairings as read from the file; false: nothing to write.
  using Change = std::function<bool(std::vector<KeptPairing>&)>;
  Result<void> update(const Change& change, std::int64_t nowMs);
  // Another agent may have changed the file: read it again when its stamp moved.
  void refreshIfChanged();
  Result<std::vector<KeptPairing>> readLocked();
  void adopt(std::vector<KeptPairing> fromFile);
  std::filesystem::path file() const;

  std::optional<std::filesystem::path> folder_;
  std::string noFolder_;
  std::mutex mutex_;
  std::vector<KeptPairing> pairings_;           // as the file holds them
  std::map<std::string, std::int64_t> usedMs_;  // uses not yet written, by id
  std::optional<FileStamp> stamp_;
  std::deque<std::string> forgotten_;           // hashes gone from the file, for the refusal's reason
};

}  // namespace qv
