/*
 * Picks, from recorded runs, the run and the root that a restore uses, and records one copy run
 * through CatalogSession. begin opens a run row, then loads each root's current versions into a
 * packed path string, a block-allocated slot table and a hash index. met and copied queue changes
 * and copies under lock_, and writeOut sends them to the catalog when a batch fills or writeAfter
 * has passed. finish flushes what is left, collects the version ids of loaded slots that were
 * never met, and closes them with the run. The first failed write is kept in failure_, and from
 * then on met, copied and writeOut write nothing.
 */
#include "catalog/catalog_session.h"

#include <algorithm>
#include <functional>
#include <utility>

// With `named`, the first run that covers the root and has that id returns at once, finished or
// not. Without it, the highest id among finished covering runs wins. Example, for runs 1 (started
// 100, "/a") and 3 (started 300, "/a"), with before = 300: run 3 fails the strict test, so run 1
// is chosen.
std::optional<RunRow> chooseRun(const std::vector<RunRow>& runs, const std::string& absRoot,
                                std::optional<Timestamp> before, std::optional<int64_t> named) {
  std::optional<RunRow> chosen;
  for (const RunRow& r : runs) {
    bool covers = false;
    // A root counts only when it equals absRoot exactly; a root above it does not cover it.
    for (const std::string& root : r.roots) covers = covers || root == absRoot;
    if (!covers) continue;
    if (named) {
      if (r.id == *named) return r;
      continue;
    }
    if (!r.finished || (before && !(r.started < *before))) continue;
    // The highest id wins, not the latest start time, so the order of `runs` does not matter.
    if (!chosen || r.id > chosen->id) chosen = r;
  }
  return chosen;
}

bool rootHolding(const std::vector<RunRow>& runs, const std::string& absDir, std::string& root,
                 std::string& below) {
  bool found = false;
  for (const RunRow& r : runs) {
    for (const std::string& candidate : r.roots) {
      // Only a strictly longer candidate can replace the one found, so the innermost root wins
      // whatever order the roots come in, and a root repeated across runs is skipped.
      if (found && candidate.size() <= root.size()) continue;
      std::string rest;
      if (candidate == absDir) {
        rest = "";
      } else if (candidate == "/" && absDir.size() > 1) {
        rest = absDir.substr(1);
      } else if (absDir.size() > candidate.size() + 1 &&
                 absDir.compare(0, candidate.size(), candidate) == 0 &&
                 absDir[candidate.size()] == '/') {
        // The '/' required after the prefix keeps "/home" from holding "/homeward". The length
        // test guarantees that the rest is not empty.
        rest = absDir.substr(candidate.size() + 1);
      } else {
        continue;
      }
      root = candidate;
      below = rest;
      found = true;
    }
  }
  return found;
}

CatalogSession::CatalogSession(std::shared_ptr<Catalog> catalog, std::vector<std::string> absRoots,
                               std::string absTarget)
    : catalog_(std::move(catalog)),
      absRoots_(std::move(absRoots)),
      absTarget_(std::move(absTarget)) {
  // A root named twice gets one RootVersions, so met later marks a single Known for it.
  for (const std::string& root : absRoots_) {
    const auto named = [&](const RootVersions& versions) { return versions.root == root; };
    if (std::none_of(known_.begin(), known_.end(), named)) known_.emplace_back().root = root;
  }
}

bool CatalogSession::begin(Timestamp started, std::string& err) {
  std::string why;
  if (!catalog_->beginRun(absRoots_, absTarget_, started, run_, why)) {
    err = "Error while writing the catalog " + catalog_->path() + ": " + why;
    // Keeping the reason makes met and copied ignore everything afterwards, and lets finish report
    // it again.
    failure_ = why;
    return false;
  }
  const std::scoped_lock lock(lock_);
  for (RootVersions& versions : known_) {
    // Each current version appends its path to the shared buffer and gets a slot with that offset
    // and length, its version id, and met false.
    const auto add = [&](std::string_view path, int64_t version, const VersionEntry& entry) {
      versions.slots.push_back({versions.paths.size(), path.size(), Known{version, entry, false}});
      versions.paths += path;
    };
    if (!catalog_->currentVersions(versions.root, add, why)) {
      err = "Error while reading the catalog " + catalog_->path() + ": " + why;
      failure_ = why;
      return false;
    }
    // The index is built once, after every slot of the root is loaded; later paths go to `added`
    // and never into the index.
    versions.makeIndex();
  }
  return true;
}

namespace {

size_t hashOf(std::string_view path) { return std::hash<std::string_view>()(path); }

}  // namespace

void CatalogSession::SlotTable::push_back(const Slot& slot) {
  // A new block of 4096 is allocated whenever size_ reaches a multiple of it, so existing slots,
  // and Known pointers handed out by find, stay where they are.
  if (size_ % blockSize == 0) blocks_.push_back(std::make_unique<Slot[]>(blockSize));
  (*this)[size_++] = slot;
}

void CatalogSession::RootVersions::makeIndex() {
  // Picks the smallest power of two of at least 16 that is not below twice the slot count, which
  // keeps the table at most half full. Example: 9001 slots need 18002, so the size is 32768.
  size_t size = 16;
  while (size < 2 * slots.size()) size *= 2;
  index.assign(size, 0);
  for (size_t i = 0; i < slots.size(); i++) {
    size_t at = hashOf(std::string_view(paths).substr(slots[i].offset, slots[i].length));
    while (index[at & (size - 1)] != 0) at++;
    // Slot numbers are stored plus one so that 0 can mark a free place.
    index[at & (size - 1)] = static_cast<uint32_t>(i + 1);
  }
}

CatalogSession::Known* CatalogSession::RootVersions::find(std::string_view path) {
  // A root with no index, for example one added by versionsOf after begin, finds nothing, and all
  // its paths go to `added`.
  if (index.empty()) return nullptr;
  const size_t mask = index.size() - 1;
  for (size_t at = hashOf(path);; at++) {
    const uint32_t slot = index[at & mask];
    // Nothing is ever removed from the index, so a path that is absent reaches a free place before
    // the probe ends.
    if (slot == 0) return nullptr;
    Slot& s = slots[slot - 1];
    if (std::string_view(paths).substr(s.offset, s.length) == path) return &s.known;
  }
}

CatalogSession::RootVersions& CatalogSession::versionsOf(const std::string& absRoot) {
  for (RootVersions& versions : known_) {
    if (versions.root == absRoot) return versions;
  }
  // A root that was not among the starting roots starts empty: every path met below it counts as
  // new.
  known_.emplace_back().root = absRoot;
  return known_.back();
}

void CatalogSession::met(const std::string& absRoot, std::string_view path,
                         const VersionEntry& entry) {
  const std::scoped_lock lock(lock_);
  if (!failure_.empty()) return;
  RootVersions& versions = versionsOf(absRoot);
  Known* found = versions.find(path);
  // A path that was not current at the start gets a Known in `added` with version 0.
  if (found == nullptr) found = &versions.added[std::string(path)];
  Known& k = *found;
  if (k.met && k.entry == entry) return;  // a root named twice
  k.met = true;
  // Here the path is either met for the first time or met again with a different entry. A loaded
  // version with an unchanged entry is only marked met, and nothing is written for it.
  if (k.version != 0 && k.entry == entry) return;
  // The change carries the version it replaces; 0 means the path had no current version.
  changes_.push_back({absRoot, std::string(path), entry, k.version});
  // The new version is current from now on; its id is not needed, as the run closes only
  // versions that it did not meet.
  k.version = 0;
  k.entry = entry;
  // Both queues count toward the batch. lastWrite_ starts at construction, so a slow first phase
  // is flushed after writeAfter.
  if (changes_.size() + copies_.size() >= batchLimit ||
      std::chrono::steady_clock::now() - lastWrite_ >= writeAfter) {
    writeOut();
  }
}

void CatalogSession::copied(const Digest& digest, const std::string& absCopy) {
  const std::scoped_lock lock(lock_);
  if (!failure_.empty()) return;
  copies_.emplace_back(digest, absCopy);
  if (changes_.size() + copies_.size() >= batchLimit ||
      std::chrono::steady_clock::now() - lastWrite_ >= writeAfter) {
    writeOut();
  }
}

void CatalogSession::writeOut() {
  // The timer is reset even when nothing is written, so the next timed flush counts from this
  // attempt.
  lastWrite_ = std::chrono::steady_clock::now();
  if (!failure_.empty() || (changes_.empty() && copies_.empty())) return;
  std::string err;
  if (!catalog_->write(run_, changes_, copies_, err)) failure_ = err;
  // The queues are dropped even after a failed write; once failure_ is set, nothing is queued
  // again.
  changes_.clear();
  copies_.clear();
}

bool CatalogSession::finish(bool finished, Timestamp ended, std::string& err) {
  const std::scoped_lock lock(lock_);
  // Queued changes are written first, so finishRun sees every version the run met.
  writeOut();
  if (failure_.empty() && finished) {
    std::vector<int64_t> unmet;
    for (const RootVersions& versions : known_) {
      for (size_t i = 0; i < versions.slots.size(); i++) {
        const Known& known = versions.slots[i].known;
        // Only loaded slots are scanned. A slot that was met is skipped, and so is a changed slot,
        // whose version was set to 0; what remains is what the run did not find.
        if (!known.met && known.version != 0) unmet.push_back(known.version);
      }
    }
    // In the order of the rows: the closing updates walk the table once.
    std::sort(unmet.begin(), unmet.end());
    std::string why;
    // Without `finished`, nothing is closed and finishRun is not called, so the run stays
    // unfinished.
    if (!catalog_->finishRun(run_, unmet, ended, why)) failure_ = why;
  }
  if (failure_.empty()) return true;
  // The message comes from failure_, whether the failure happened in begin, in a batch write or in
  // finishRun.
  err = "Error while writing the catalog " + catalog_->path() + ": " + failure_;
  return false;
}
