#include "engine/census/size_census.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "sys/sys.h"

SizeCensus::SizeCensus() {
  std::random_device random;
  for (size_t i = 0; i < pairBase_.size(); i += 4) {
    const uint32_t word = random();
    std::memcpy(pairBase_.data() + i, &word, 4);
  }
}

void SizeCensus::Count::add(uint32_t path) {
  if (visits == 0) {
    first = path;
  } else if (visits == 1) {
    second = path;
  }
  if (visits < 3) ++visits;
}

uint32_t SizeCensus::twinAt(const Count& count, const std::string& path) const {
  if (count.visits != 2) return noVisit;
  if (path == paths_[count.first]) return count.second;
  if (path == paths_[count.second]) return count.first;
  return noVisit;
}

std::optional<SizeCensus::Opened> SizeCensus::packed(const FileVersion& id) const {
  // Nanoseconds since the epoch fit 64 bits for 290 years either side of it.
  constexpr int64_t limit = INT64_MAX / 1000000000 - 1;
  const Timestamp t = id.changeTime;
  if (t.sec > limit || t.sec < -limit || t.nsec < 0 || t.nsec >= 1000000000) return std::nullopt;
  const auto device = std::find(devices_.begin(), devices_.end(), id.device);
  if (device == devices_.end()) return std::nullopt;
  Opened o{};
  o.inode = id.inode;
  o.size = id.size;
  o.changeTime = t.sec * 1000000000 + t.nsec;
  o.device = static_cast<uint16_t>(device - devices_.begin());
  return o;
}

FileVersion SizeCensus::unpacked(const Opened& o) const {
  Timestamp t{o.changeTime / 1000000000, o.changeTime % 1000000000};
  if (t.nsec < 0) t = {t.sec - 1, t.nsec + 1000000000};
  return {devices_[o.device], o.inode, o.size, t};
}

void SizeCensus::twinOf(const Count& count, const std::string& path, Outlook& out) const {
  const uint32_t at = twinAt(count, path);
  if (at == noVisit) return;
  out.twin = paths_[at];
  if (at < pairVersions_.size() && pairVersions_[at] != noVisit) {
    out.twinVersion = unpacked(opened_[pairVersions_[at]]);
  }
}

void SizeCensus::add(int64_t size, std::string_view path, const uint64_t* head, bool settled) {
  const auto at = static_cast<uint32_t>(paths_.size());
  // A size of 0 is no proof of emptiness: files of the proc file system report it and hold
  // bytes. Such files are never left unread as unique, nor paired: each is hashed.
  if (size == 0 || paths_.size() == UINT32_MAX) {
    // Or more visits than the indices can tell apart: the size can no longer be unique or
    // a pair, and its files are hashed.
    Count& count = counts_[size];
    count.visits = 3;
    count.headless = true;
    return;
  }
  paths_.push_back(arena_.add(path));
  Count& count = counts_[size];
  count.add(at);
  if (head == nullptr) {
    count.headless = true;
  } else {
    Count& byHead = heads_[GroupKey{size, *head}];
    byHead.add(at);
    if (!settled) byHead.unsettled = true;
  }
}

void SizeCensus::opened(const FileVersion& id, uint64_t head, bool settled) {
  // A count that ran out of indices no longer knows which visit was the last.
  // Nor does one of size 0, which add() left out.
  const bool known = settled && id.size != 0 && !paths_.empty() && paths_.size() < noVisit;
  if (devices_.size() <= UINT16_MAX &&
      std::find(devices_.begin(), devices_.end(), id.device) == devices_.end()) {
    devices_.push_back(id.device);
  }
  std::optional<Opened> o = packed(id);
  if (!o) return;  // not known: such a file is opened and read at its visit
  o->head = head;
  o->visit = known ? static_cast<uint32_t>(paths_.size() - 1) : noVisit;
  opened_.push_back(*o);
}

Foresight SizeCensus::foresee(const FileVersion& id) const {
  Foresight out;
  const std::optional<Opened> wanted = packed(id);
  const auto it =
      !wanted ? opened_.end()
              : std::lower_bound(opened_.begin(), opened_.end(), *wanted,
                                 [](const Opened& a, const Opened& b) { return a.key() < b.key(); });
  if (it != opened_.end() && it->key() == wanted->key()) {
    const Count* bySize = ofSize(id.size);
    if (bySize != nullptr && bySize->visits == 1) {
      out.kind = Foresight::noTwin;
      return out;
    }
    if (bySize != nullptr && bySize->visits > 2) {
      if (bySize->headless) return out;
      out.kind = it->alone ? Foresight::noTwin : Foresight::knownHead;
      out.head = it->head;
      // Only a pair's comparison leaves a verdict, so a file of no pair needs no look for one.
      const Count* byHead = it->alone ? nullptr : ofHead(id.size, it->head);
      if (byHead == nullptr || byHead->visits != 2) return out;
    }
  }
  out.mayHaveVerdict = true;
  return out;
}

bool SizeCensus::mayClaimAnchor(int64_t size, uint64_t head) const {
  const Count* group = ofHead(size, head);
  return keyAnchors_ && pairs_ && group != nullptr && group->visits > 2 && !group->unsettled;
}

void SizeCensus::compact() {
  const auto splitByHead = [this](int64_t size) {
    const Count* bySize = counts_.find(size);
    return bySize != nullptr && bySize->visits > 2 && !bySize->headless;
  };
  for (Opened& o : opened_) {
    const Count* byHead = splitByHead(o.size) ? ofHead(o.size, o.head) : nullptr;
    o.alone = byHead != nullptr && byHead->visits == 1;
  }
  heads_.retain([&](const GroupKey& key, const Count& count) {
    return count.visits > 1 && splitByHead(key.size);
  });
  // Only the paths of pairs are asked for again.
  PathArena keptArena;
  std::vector<const char*> kept;
  std::vector<uint32_t> movedTo(paths_.size(), UINT32_MAX);
  const auto keep = [&](uint32_t& path) {
    if (movedTo[path] == UINT32_MAX) {
      movedTo[path] = static_cast<uint32_t>(kept.size());
      kept.push_back(keptArena.add(paths_[path]));
    }
    path = movedTo[path];
  };
  const auto keepPair = [&](Count& count) {
    if (count.visits != 2) return;
    keep(count.first);
    keep(count.second);
  };
  counts_.forEach([&](int64_t, Count& count) { keepPair(count); });
  heads_.forEach([&](const GroupKey&, Count& count) { keepPair(count); });
  paths_ = std::move(kept);
  arena_ = std::move(keptArena);
  // Not shrunk to fit: a copy would hold the records twice at once, while the end of the
  // vector that none has filled was never touched.
  const auto byKey = [](const Opened& a, const Opened& b) { return a.key() < b.key(); };
  std::sort(opened_.begin(), opened_.end(), byKey);
  // Each pair's path learns where its settled version will be once the records of one version
  // are one.
  pairVersions_.assign(paths_.size(), noVisit);
  uint32_t place = 0;
  for (size_t i = 0; i < opened_.size(); ++i) {
    if (i > 0 && opened_[i].key() != opened_[i - 1].key()) ++place;
    const Opened& o = opened_[i];
    if (o.visit != noVisit && movedTo[o.visit] != noVisit) pairVersions_[movedTo[o.visit]] = place;
  }
  opened_.erase(std::unique(opened_.begin(), opened_.end(),
                            [](const Opened& a, const Opened& b) { return a.key() == b.key(); }),
                opened_.end());
}

const SizeCensus::Count* SizeCensus::ofSize(int64_t size) const { return counts_.find(size); }

const SizeCensus::Count* SizeCensus::ofHead(int64_t size, uint64_t head) const {
  return heads_.find(GroupKey{size, head});
}

bool SizeCensus::unique(int64_t size) const {
  const Count* count = ofSize(size);
  return count != nullptr && count->visits == 1;
}

const char* SizeCensus::twin(int64_t size, const std::string& path) const {
  return outlook(size, path).twin;
}

SizeCensus::Outlook SizeCensus::outlook(int64_t size, const std::string& path) const {
  Outlook out;
  if (const Count* count = ofSize(size)) {
    out.unique = count->visits == 1;
    if (pairs_) twinOf(*count, path, out);
    out.splitByHead = count->visits > 2 && !count->headless;
  }
  return out;
}

SizeCensus::Outlook SizeCensus::outlook(int64_t size, uint64_t head,
                                        const std::string& path) const {
  Outlook out;
  if (const Count* count = ofHead(size, head)) {
    out.unique = count->visits == 1;
    if (pairs_) twinOf(*count, path, out);
  }
  return out;
}

Digest SizeCensus::pairKey(int64_t size) const {
  Digest key = pairBase_;
  for (size_t i = 0; i < sizeof size; ++i) key[i] ^= static_cast<uint8_t>(size >> (8 * i));
  return key;
}

Digest SizeCensus::pairKey(int64_t size, uint64_t head) const {
  // Marked apart from the keys of whole sizes by the last byte.
  Digest key = pairKey(size);
  for (size_t i = 0; i < sizeof head; ++i) key[8 + i] ^= static_cast<uint8_t>(head >> (8 * i));
  key[31] ^= 0x5a;
  return key;
}
