#include "engine/size_census.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/paths.h"
#include "engine/walk.h"
#include "sys/sys.h"

SizeCensus::SizeCensus() {
  std::random_device random;
  for (size_t i = 0; i < pairBase_.size(); i += 4) {
    const uint32_t word = random();
    std::memcpy(pairBase_.data() + i, &word, 4);
  }
}

namespace {

constexpr uint64_t k1 = 0x9e3779b97f4a7c15u, k2 = 0xc2b2ae3d27d4eb4fu;

// A word mixed into one lane, so that the lane changes with every bit of the word.
inline uint64_t mixInto(uint64_t lane, uint64_t word) {
  return std::rotl(lane ^ (word * k2), 31) * k1;
}

uint64_t headHashWith(const uint8_t* data, size_t size, bool vectors) {
  // Each 64-byte stripe adds to eight lanes, lane j getting the product of the two 32-bit
  // halves of word j mixed with a key, and its neighbour the word itself; the keys change
  // from stripe to stripe, so that stripes that trade places change the sum. The
  // multiplications are 32-bit ones, which the vector unit does two lanes at a time: several
  // times faster than a 64-bit multiplication per word. Files that it fails to tell apart are
  // only compared or hashed whole, never taken for equal.
  alignas(16) uint64_t key[8] = {0x1cad21f72c81017cu, 0xdb979083e96dd4deu, 0x1f67b3b7a4a44072u,
                                 0x78e5c0cc4ee679cbu, 0x2172ffcc7dd05a82u, 0x8e2443f7744608b8u,
                                 0x4c263a81e69035e0u, 0xcb00c391bb52283cu};
  alignas(16) uint64_t lane[8] = {k1,        k2,      k1 ^ k2, static_cast<uint64_t>(size) * k1,
                                  k2 ^ 0xff, k1 + k2, ~k1,     ~k2};
  constexpr uint64_t step = 0x165667b19e3779f9u;  // how the keys change from stripe to stripe
  size_t i = 0;
#if defined(__SSE2__)
  if (vectors) {
    const auto load = [](const uint64_t* at) {
      return _mm_load_si128(reinterpret_cast<const __m128i*>(at));
    };
    __m128i acc0 = load(lane), acc1 = load(lane + 2), acc2 = load(lane + 4), acc3 = load(lane + 6);
    __m128i key0 = load(key), key1 = load(key + 2), key2 = load(key + 4), key3 = load(key + 6);
    const __m128i next = _mm_set1_epi64x(static_cast<long long>(step));
    // Two lanes: the 16 bytes at `at` into `acc`, with `keys`.
    const auto add = [&next](__m128i& acc, __m128i& keys, const uint8_t* at) {
      const __m128i word = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i mixed = _mm_xor_si128(word, keys);
      const __m128i product = _mm_mul_epu32(mixed, _mm_srli_epi64(mixed, 32));
      const __m128i swapped = _mm_shuffle_epi32(word, _MM_SHUFFLE(1, 0, 3, 2));
      acc = _mm_add_epi64(acc, _mm_add_epi64(product, swapped));
      keys = _mm_add_epi64(keys, next);
    };
    for (; i + 64 <= size; i += 64) {
      add(acc0, key0, data + i);
      add(acc1, key1, data + i + 16);
      add(acc2, key2, data + i + 32);
      add(acc3, key3, data + i + 48);
    }
    const auto store = [](uint64_t* at, __m128i v) {
      _mm_store_si128(reinterpret_cast<__m128i*>(at), v);
    };
    store(lane, acc0);
    store(lane + 2, acc1);
    store(lane + 4, acc2);
    store(lane + 6, acc3);
  }
#else
  static_cast<void>(vectors);
#endif
  for (; i + 64 <= size; i += 64) {
    for (int j = 0; j < 8; ++j) {
      uint64_t word;
      std::memcpy(&word, data + i + 8 * j, 8);
      const uint64_t mixed = word ^ key[j];
      lane[j] += (mixed & 0xffffffffu) * (mixed >> 32);
      lane[j ^ 1] += word;
      key[j] += step;
    }
  }
  for (int j = 0; i + 8 <= size; i += 8, ++j) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    lane[j] = mixInto(lane[j], word);
  }
  for (int j = 0; i < size; ++i, ++j) lane[j] = mixInto(lane[j], data[i]);
  // Each lane goes in through steps that are one-to-one in it, so a change of one lane alone
  // always changes the result.
  uint64_t h = static_cast<uint64_t>(size) * k2;
  for (const uint64_t x : lane) h = std::rotl(h ^ ((x ^ (x >> 33)) * k1), 27) * k2;
  // The final mix of MurmurHash3.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53u;
  h ^= h >> 33;
  return h;
}

}  // namespace

uint64_t headHash(const uint8_t* data, size_t size) { return headHashWith(data, size, true); }

uint64_t headHashPortable(const uint8_t* data, size_t size) {
  return headHashWith(data, size, false);
}

void SizeCensus::Count::add(uint32_t path) {
  if (visits == 0) {
    first = path;
  } else if (visits == 1) {
    second = path;
  }
  if (visits < 3) ++visits;
}

uint32_t SizeCensus::partnerAt(const Count& count, const std::string& path) const {
  if (count.visits != 2) return noVisit;
  if (path == paths_[count.first]) return count.second;
  if (path == paths_[count.second]) return count.first;
  return noVisit;
}

void SizeCensus::partnerOf(const Count& count, const std::string& path, Outlook& out) const {
  const uint32_t at = partnerAt(count, path);
  if (at == noVisit) return;
  out.partner = &paths_[at];
  if (at < pairStates_.size() && pairStates_[at].size >= 0) out.partnerState = &pairStates_[at];
}

void SizeCensus::add(int64_t size, std::string path, const uint64_t* head, bool settled) {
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
  paths_.push_back(std::move(path));
  Count& count = counts_[size];
  count.add(at);
  if (head == nullptr) {
    count.headless = true;
  } else {
    Count& byHead = heads_[HeadKey{size, *head}];
    byHead.add(at);
    if (!settled) byHead.unsettled = true;
  }
}

void SizeCensus::opened(const FileIdentity& id, uint64_t head, bool settled) {
  // A count that ran out of indices no longer knows which visit was the last.
  // Nor does one of size 0, which add() left out.
  const bool known = settled && id.size != 0 && !paths_.empty() && paths_.size() < noVisit;
  opened_.push_back({id, head, known ? static_cast<uint32_t>(paths_.size() - 1) : noVisit});
}

Foresight SizeCensus::foresee(const FileIdentity& id) const {
  Foresight out;
  const auto it = std::lower_bound(opened_.begin(), opened_.end(), id,
                                   [](const Opened& o, const FileIdentity& i) { return o.id < i; });
  if (it != opened_.end() && it->id == id) {
    const Count* bySize = ofSize(id.size);
    if (bySize != nullptr && bySize->visits == 1) {
      out.kind = Foresight::noTwin;
      return out;
    }
    if (bySize != nullptr && bySize->visits > 2) {
      if (bySize->headless) return out;
      const Count* byHead = ofHead(id.size, it->head);
      out.kind = byHead != nullptr && byHead->visits == 1 ? Foresight::noTwin
                                                          : Foresight::firstBytes;
      out.head = it->head;
      // Only a pair's comparison leaves a verdict, so a file of no pair needs no look for one.
      if (byHead == nullptr || byHead->visits != 2) return out;
    }
  }
  const std::lock_guard lock(verdictsLock_);
  const auto verdict = verdicts_.find(id);
  if (verdict == verdicts_.end()) {
    out.pairVerdict = true;
    return out;
  }
  // The pair has no third visit: the verdict is needed only this once.
  out.kind = verdict->second.equal ? Foresight::twin : Foresight::noTwin;
  out.key = verdict->second.key;
  verdicts_.erase(verdict);
  return out;
}

void SizeCensus::compared(const FileIdentity& other, bool equal, const Digest& key) const {
  const std::lock_guard lock(verdictsLock_);
  verdicts_.insert_or_assign(other, Verdict{equal, key});
}

void SizeCensus::hashed(uint64_t head, const std::string& path, const FileIdentity& id,
                        const Digest& digest, bool replace) const {
  const std::lock_guard lock(verdictsLock_);
  if (replace) {
    anchors_.insert_or_assign(HeadKey{id.size, head}, Anchor{path, id, digest});
  } else {
    anchors_.try_emplace(HeadKey{id.size, head}, Anchor{path, id, digest});
  }
}

std::optional<SizeCensus::Anchor> SizeCensus::anchor(uint64_t head, const std::string& path,
                                                     const FileIdentity& id, bool settledNow,
                                                     bool& claimed) const {
  claimed = false;
  const HeadKey key{id.size, head};
  const std::lock_guard lock(verdictsLock_);
  const auto it = anchors_.find(key);
  if (it != anchors_.end()) return it->second;
  const Count* group = heads_.find(key);
  if (!keyAnchors_ || !pairs_ || group == nullptr || group->visits <= 2 || group->unsettled ||
      hashedFirst_.contains(key)) {
    return std::nullopt;
  }
  if (!settledNow) {
    // This file is hashed, and cannot be the anchor while it may still change unseen; none
    // of the others can stand for their bytes by a key then, or copies of its bytes would
    // get two digests. The first of them hashed in a settled state becomes the anchor.
    hashedFirst_.insert(key);
    return std::nullopt;
  }
  // The others are compared with this one, and equal ones share its key. A file still
  // changing cannot stand for its bytes and is hashed instead; so in a group that had one
  // when the count read it, the first one hashed is the anchor, and equal files always get
  // equal digests.
  anchors_.emplace(key, Anchor{path, id, pairKey(id.size, head)});
  claimed = true;
  return std::nullopt;
}

std::optional<SizeCensus::Anchor> SizeCensus::anchorOf(int64_t size, uint64_t head) const {
  const std::lock_guard lock(verdictsLock_);
  const auto it = anchors_.find(HeadKey{size, head});
  if (it == anchors_.end()) return std::nullopt;
  return it->second;
}

bool settled(const FileIdentity& id, Timestamp lookedAt) {
  // Far more than the coarse clock's step, however the system is set up.
  constexpr int64_t margin = 2;
  return id.changeTime < Timestamp{lookedAt.sec - margin, lookedAt.nsec};
}

void SizeCensus::compact() {
  heads_.retain([this](const HeadKey& key, const Count&) {
    const Count* bySize = counts_.find(key.size);
    return bySize->visits > 2 && !bySize->headless;
  });
  // Only the paths of pairs are asked for again.
  std::vector<std::string> kept;
  std::vector<uint32_t> movedTo(paths_.size(), UINT32_MAX);
  const auto keep = [&](uint32_t& path) {
    if (movedTo[path] == UINT32_MAX) {
      movedTo[path] = static_cast<uint32_t>(kept.size());
      kept.push_back(std::move(paths_[path]));
    }
    path = movedTo[path];
  };
  const auto keepPair = [&](Count& count) {
    if (count.visits != 2) return;
    keep(count.first);
    keep(count.second);
  };
  counts_.forEach([&](int64_t, Count& count) { keepPair(count); });
  heads_.forEach([&](const HeadKey&, Count& count) { keepPair(count); });
  paths_ = std::move(kept);
  FileIdentity unknown;
  unknown.size = -1;
  pairStates_.assign(paths_.size(), unknown);
  for (const Opened& o : opened_) {
    if (o.visit != noVisit && movedTo[o.visit] != noVisit) pairStates_[movedTo[o.visit]] = o.id;
  }
  std::sort(opened_.begin(), opened_.end(),
            [](const Opened& a, const Opened& b) { return a.id < b.id; });
  opened_.erase(std::unique(opened_.begin(), opened_.end(),
                            [](const Opened& a, const Opened& b) { return a.id == b.id; }),
                opened_.end());
  opened_.shrink_to_fit();
}

const SizeCensus::Count* SizeCensus::ofSize(int64_t size) const { return counts_.find(size); }

const SizeCensus::Count* SizeCensus::ofHead(int64_t size, uint64_t head) const {
  return heads_.find(HeadKey{size, head});
}

bool SizeCensus::unique(int64_t size) const {
  const Count* count = ofSize(size);
  return count != nullptr && count->visits == 1;
}

const std::string* SizeCensus::partner(int64_t size, const std::string& path) const {
  return outlook(size, path).partner;
}

SizeCensus::Outlook SizeCensus::outlook(int64_t size, const std::string& path) const {
  Outlook out;
  if (const Count* count = ofSize(size)) {
    out.unique = count->visits == 1;
    if (pairs_) partnerOf(*count, path, out);
    out.splitByHead = count->visits > 2 && !count->headless;
  }
  return out;
}

SizeCensus::Outlook SizeCensus::outlook(int64_t size, uint64_t head,
                                        const std::string& path) const {
  Outlook out;
  if (const Count* count = ofHead(size, head)) {
    out.unique = count->visits == 1;
    if (pairs_) partnerOf(*count, path, out);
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

std::shared_ptr<SizeCensus> countSizes(const std::vector<std::vector<std::string>>& commands) {
  auto census = std::make_shared<SizeCensus>();
  // Before any status is taken: see settled.
  const Timestamp start = wallClockNow();
  for (const std::vector<std::string>& dirs : commands) {
    walkForHeads(dirs, [&](int64_t size, std::string path, const uint64_t* head,
                           const FileInfo* opened) {
      const bool calm = opened != nullptr && settled(FileIdentity::of(*opened), start);
      census->add(size, std::move(path), head, calm);
      if (head != nullptr && opened != nullptr) {
        census->opened(FileIdentity::of(*opened), *head, calm);
      }
    });
  }
  census->compact();
  return census;
}

namespace {

// `path` absolute and clean, with the symbolic links of its existing part resolved.
std::string resolved(const std::string& cwd, const std::string& path) {
  std::string abs = path.empty() || path[0] != '/' ? joinPath(cwd, path) : cleanPath(path);
  // The longest existing ancestor is resolved; the rest is kept as written.
  std::string rest;
  for (std::string p = abs;; p = parentOf(p)) {
    std::string real;
    if (realPath(p, real)) return rest.empty() ? real : joinPath(real, rest);
    if (p == "/") return abs;
    const std::string name = p.substr(p.rfind('/') + 1);
    rest = rest.empty() ? name : name + "/" + rest;
  }
}

bool overlaps(const std::string& a, const std::string& b) {
  return a == b || isInside(a, b) || isInside(b, a);
}

}  // namespace

std::shared_ptr<const SizeCensus> censusFor(const DigestNeeds& needs) {
  std::shared_ptr<SizeCensus> census = countSizes(needs.directoryCommands);
  if (needs.moves) census->withoutKeyAnchors();
  std::string cwd, err;
  if (!currentDirectory(cwd, err)) {
    census->withoutPairs();
    return census;
  }
  for (const std::string& cleaned : needs.cleanedRoots) {
    const std::string abs =
        cleaned.empty() || cleaned[0] != '/' ? joinPath(cwd, cleaned) : cleanPath(cleaned);
    const std::string duplicates = resolved(cwd, abs + "-Twinsel-duplicates");
    for (const std::vector<std::string>& dirs : needs.directoryCommands) {
      for (const std::string& root : dirs) {
        if (overlaps(resolved(cwd, root), duplicates)) census->withoutPairs();
      }
    }
  }
  return census;
}
