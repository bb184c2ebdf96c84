// The kept pairings: the file under its lock, merged before every write, and
// the bounds on how many and how long.
#include "agent/kept_pairings.hpp"

#include <algorithm>
#include <chrono>

#include "agent/agent_server.hpp"
#include "agent/pairing_file.hpp"
#include "platform/base/log.hpp"
#include "platform/state/file_lock.hpp"
#include "platform/state/state_folder.hpp"

namespace qv {

namespace {

// Past this many, the oldest hash is dropped, and its token is then reported as unknown instead of
// forgotten.
constexpr std::size_t kForgottenRemembered = 256;

// In milliseconds, so that two bad files in one second keep apart.
std::string asideSuffix() {
  using namespace std::chrono;
  return ".bad-" + std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

// Lapsed entries go first so that they take no place from live ones: of 103 with 2 lapsed, 101
// remain and just the least recently used is cut. The order of the list changes only when it is
// over the bound.
void boundKeptPairings(std::vector<KeptPairing>& pairings, std::int64_t nowMs) {
  std::erase_if(pairings, [&](const KeptPairing& p) { return hasLapsed(p, nowMs); });
  if (pairings.size() <= kMostKeptPairings) return;
  std::stable_sort(pairings.begin(), pairings.end(),
                   [](const KeptPairing& a, const KeptPairing& b) { return a.lastUsedMs > b.lastUsedMs; });
  pairings.resize(kMostKeptPairings);
}

KeptPairings::KeptPairings(Result<std::filesystem::path> folder) {
  if (folder)
    folder_ = std::move(*folder);
  else
    noFolder_ = folder.error();
}

// Dereferences folder_, so callers must have checked that there is one.
std::filesystem::path KeptPairings::file() const { return *folder_ / "pairings.json"; }

// The caller holds both mutex_ and the file lock. An unusable file ends as an empty list, not a
// failure, which is why callers dereference the result unchecked.
Result<std::vector<KeptPairing>> KeptPairings::readLocked() {
  auto text = readWholeFile(file());
  Result<std::vector<KeptPairing>> parsed = std::vector<KeptPairing>{};
  if (!text)
    parsed = Failure{text.error()};
  else if (*text)
    parsed = parsePairingFile(**text);
  stamp_ = fileStamp(file());
  if (parsed) return parsed;
  // Kept for whoever wants to look, never read again; the agent goes on
  // without the pairings it held.
  std::filesystem::path aside = file();
  aside += asideSuffix();
  auto moved = renameFile(file(), aside);
  logLine("The pairings file " + pathText(file()) + " could not be used (" + parsed.error() + "); " +
          (moved.ok() ? "moved it aside as " + pathText(aside) : "could not move it aside: " + moved.error()) +
          "; starting without kept pairings");
  // Moving the file changed what is at the path; without a new stamp the next refresh would take
  // that for another agent's change.
  stamp_ = fileStamp(file());
  return std::vector<KeptPairing>{};
}

// Replaces the held list and remembers the hash of each pairing whose id is gone, whether it was
// forgotten, lapsed or cut by the bound. Its unwritten use goes too.
void KeptPairings::adopt(std::vector<KeptPairing> fromFile) {
  for (const auto& old : pairings_) {
    bool stays = std::any_of(fromFile.begin(), fromFile.end(), [&](const KeptPairing& p) { return p.id == old.id; });
    if (stays) continue;
    forgotten_.push_back(old.tokenSha256);
    if (forgotten_.size() > kForgottenRemembered) forgotten_.pop_front();
    usedMs_.erase(old.id);
  }
  pairings_ = std::move(fromFile);
}

void KeptPairings::load() {
  if (!folder_) return;
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!std::filesystem::exists(*folder_, ec)) return;  // nothing paired yet; nothing made
  auto locked = FileLock::acquire(*folder_ / "pairings.lock");
  if (!locked) {
    logLine("The kept pairings could not be read: " + locked.error());
    return;
  }
  adopt(*readLocked());
}

void KeptPairings::refreshIfChanged() {
  if (!folder_) return;
  // Comparing stamps first spares most requests the file lock. If the lock then fails, the held
  // list stays in use and the old stamp makes the next call try again.
  if (fileStamp(file()) == stamp_) return;
  auto locked = FileLock::acquire(*folder_ / "pairings.lock");
  if (!locked) return;
  adopt(*readLocked());
}

// Callers already hold mutex_, which is not recursive, so this must not lock it. The change works
// on the list just read, not on pairings_, so that another agent's additions survive the rewrite.
Result<void> KeptPairings::update(const Change& change, std::int64_t nowMs) {
  if (!folder_) return Failure{noFolder_};
  if (auto made = makePrivateFolder(*folder_); !made) return made;
  // The folder is made by the first change only, never by reading.
  auto locked = FileLock::acquire(*folder_ / "pairings.lock");
  if (!locked) return Failure{locked.error()};
  std::vector<KeptPairing> pairings = *readLocked();
  // This agent's uses since its last write go in with the change.
  for (auto& p : pairings)
    if (auto used = usedMs_.find(p.id); used != usedMs_.end()) p.lastUsedMs = std::max(p.lastUsedMs, used->second);
  if (!change(pairings)) {
    // Nothing is written, but the fresh list is still taken over; usedMs_ stays for a later write.
    adopt(std::move(pairings));
    return {};
  }
  boundKeptPairings(pairings, nowMs);
  if (auto written = replaceFileWhole(file(), pairingFileText(pairings)); !written) return written;
  stamp_ = fileStamp(file());
  // Cleared only after the write succeeded, so a failed one leaves these uses to be merged next
  // time.
  usedMs_.clear();
  adopt(std::move(pairings));
  return {};
}

KeptPairings::Use KeptPairings::use(std::string_view tokenSha256, std::string_view origin, std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  refreshIfChanged();
  auto it = std::find_if(pairings_.begin(), pairings_.end(),
                         [&](const KeptPairing& p) { return constantTimeEquals(p.tokenSha256, tokenSha256); });
  if (it == pairings_.end()) {
    bool gone = std::find(forgotten_.begin(), forgotten_.end(), tokenSha256) != forgotten_.end();
    return gone ? Use::forgotten : Use::unknown;
  }
  // The origin must match exactly, and a mismatch returns before any use is recorded, so it cannot
  // prolong the pairing.
  if (it->origin != origin) return Use::otherOrigin;
  std::int64_t last = it->lastUsedMs;
  if (auto used = usedMs_.find(it->id); used != usedMs_.end()) last = std::max(last, used->second);
  if (nowMs - last >= kPairingLapseMs) return Use::lapsed;
  // Stored before update() runs, because its merge takes the time from here. The max keeps a clock
  // set back from moving the last use backwards.
  usedMs_[it->id] = std::max(last, nowMs);
  // Measured from the time in the file: after a write at 0, a use at 59999 stays in memory and one
  // at 60000 writes. A successful update replaces pairings_, so the iterator must not be used
  // after it.
  if (nowMs - it->lastUsedMs >= kUseWriteIntervalMs) {
    // A failed write costs only the record of this use.
    if (auto written = update([](std::vector<KeptPairing>&) { return true; }, nowMs); !written)
      logLine("The last use of a pairing could not be kept: " + written.error());
  }
  return Use::admitted;
}

// The caller must set lastUsedMs: left at 0, the pairing would count as lapsed and be dropped in
// this same write.
Result<void> KeptPairings::add(KeptPairing pairing, std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  return update(
      [&](std::vector<KeptPairing>& pairings) {
        pairings.push_back(std::move(pairing));
        return true;
      },
      nowMs);
}

Result<bool> KeptPairings::forget(std::string_view id, std::string_view origin, std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  bool found = false;
  auto done = update(
      [&](std::vector<KeptPairing>& pairings) {
        found = 0 < std::erase_if(pairings, [&](const KeptPairing& p) {
                  return p.id == id && (origin.empty() || p.origin == origin);
                });
        return found;  // nothing to write when nothing went
      },
      nowMs);
  // A failed write is reported even though found may be true; the pairing is then still held.
  if (!done) return Failure{done.error()};
  return found;
}

std::vector<KeptPairing> KeptPairings::list(std::string_view origin, std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  refreshIfChanged();
  std::vector<KeptPairing> out;
  // Works on a copy, since use() times its writes by the stored lastUsedMs. Lapsed pairings are
  // hidden here and removed from the file by the next write.
  for (auto p : pairings_) {
    if (auto used = usedMs_.find(p.id); used != usedMs_.end()) p.lastUsedMs = std::max(p.lastUsedMs, used->second);
    if (hasLapsed(p, nowMs)) continue;
    if (origin.empty() || p.origin == origin) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace qv
