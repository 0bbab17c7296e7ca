#include "catalog/catalog_session.h"

#include <algorithm>
#include <utility>

std::optional<RunRow> chooseRun(const std::vector<RunRow>& runs, const std::string& absRoot,
                                std::optional<Timestamp> before, std::optional<int64_t> named) {
  std::optional<RunRow> chosen;
  for (const RunRow& r : runs) {
    bool covers = false;
    for (const std::string& root : r.roots) covers = covers || root == absRoot;
    if (!covers) continue;
    if (named) {
      if (r.id == *named) return r;
      continue;
    }
    if (!r.finished || (before && !(r.started < *before))) continue;
    if (!chosen || r.id > chosen->id) chosen = r;
  }
  return chosen;
}

bool rootHolding(const std::vector<RunRow>& runs, const std::string& absDir, std::string& root,
                 std::string& below) {
  bool found = false;
  for (const RunRow& r : runs) {
    for (const std::string& candidate : r.roots) {
      if (found && candidate.size() <= root.size()) continue;
      std::string rest;
      if (candidate == absDir) {
        rest = "";
      } else if (candidate == "/" && absDir.size() > 1) {
        rest = absDir.substr(1);
      } else if (absDir.size() > candidate.size() + 1 &&
                 absDir.compare(0, candidate.size(), candidate) == 0 &&
                 absDir[candidate.size()] == '/') {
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

CatalogSession::CatalogSession(std::shared_ptr<Catalog> catalog,
                               std::vector<std::string> absRoots, std::string absTarget)
    : catalog_(std::move(catalog)), absRoots_(std::move(absRoots)),
      absTarget_(std::move(absTarget)) {}

bool CatalogSession::begin(Timestamp started, std::string& err) {
  std::string why;
  if (!catalog_->beginRun(absRoots_, absTarget_, started, run_, why)) {
    err = "Error while writing the catalog " + catalog_->path() + ": " + why;
    failure_ = why;
    return false;
  }
  for (const std::string& root : absRoots_) {
    RootVersions& versions = known_[root];
    const auto add = [&](std::string_view path, int64_t version, const VersionEntry& entry) {
      versions.slots.push_back({versions.paths.size(), path.size(), Known{version, entry, false}});
      versions.paths += path;
    };
    if (!catalog_->currentVersions(root, add, why)) {
      err = "Error while reading the catalog " + catalog_->path() + ": " + why;
      failure_ = why;
      return false;
    }
  }
  return true;
}

CatalogSession::Known* CatalogSession::RootVersions::find(std::string_view path) {
  const auto it = std::lower_bound(slots.begin(), slots.end(), path,
                                   [&](const Slot& slot, std::string_view p) {
                                     return std::string_view(paths).substr(slot.offset,
                                                                           slot.length) < p;
                                   });
  if (it == slots.end() || std::string_view(paths).substr(it->offset, it->length) != path) {
    return nullptr;
  }
  return &it->known;
}

void CatalogSession::met(const std::string& absRoot, const std::string& path,
                         const VersionEntry& entry) {
  const std::scoped_lock lock(lock_);
  if (!failure_.empty()) return;
  RootVersions& versions = known_[absRoot];
  Known* found = versions.find(path);
  Known& k = found != nullptr ? *found : versions.added[path];
  if (k.met && k.entry == entry) return;  // a root named twice
  k.met = true;
  if (k.version != 0 && k.entry == entry) return;
  changes_.push_back({absRoot, path, entry, k.version});
  // The new version is current from now on; its id is not needed, as the run closes only
  // versions that it did not meet.
  k.version = 0;
  k.entry = entry;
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
  lastWrite_ = std::chrono::steady_clock::now();
  if (!failure_.empty() || (changes_.empty() && copies_.empty())) return;
  std::string err;
  if (!catalog_->write(run_, changes_, copies_, err)) failure_ = err;
  changes_.clear();
  copies_.clear();
}

bool CatalogSession::finish(bool finished, Timestamp ended, std::string& err) {
  const std::scoped_lock lock(lock_);
  writeOut();
  if (failure_.empty() && finished) {
    std::vector<int64_t> unmet;
    for (const auto& [root, versions] : known_) {
      for (const Slot& slot : versions.slots) {
        if (!slot.known.met && slot.known.version != 0) unmet.push_back(slot.known.version);
      }
    }
    std::string why;
    if (!catalog_->finishRun(run_, unmet, ended, why)) failure_ = why;
  }
  if (failure_.empty()) return true;
  err = "Error while writing the catalog " + catalog_->path() + ": " + failure_;
  return false;
}
