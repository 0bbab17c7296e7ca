#include "engine/size_census.h"

#include <cstring>
#include <random>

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

void SizeCensus::add(int64_t size, const std::string& path) {
  Count& count = counts_[size];
  if (count.visits == 0) {
    count.first = path;
  } else if (count.visits == 1) {
    count.second = path;
  } else if (count.visits == 2) {
    std::string().swap(count.first);
    std::string().swap(count.second);
  }
  if (count.visits < 3) ++count.visits;
}

bool SizeCensus::unique(int64_t size) const {
  const auto it = counts_.find(size);
  return it != counts_.end() && it->second.visits == 1;
}

const std::string* SizeCensus::partner(int64_t size, const std::string& path) const {
  if (!pairs_) return nullptr;
  const auto it = counts_.find(size);
  if (it == counts_.end() || it->second.visits != 2) return nullptr;
  if (path == it->second.first) return &it->second.second;
  if (path == it->second.second) return &it->second.first;
  return nullptr;
}

Digest SizeCensus::pairKey(int64_t size) const {
  Digest key = pairBase_;
  for (size_t i = 0; i < sizeof size; ++i) key[i] ^= static_cast<uint8_t>(size >> (8 * i));
  return key;
}

std::shared_ptr<SizeCensus> countSizes(const std::vector<std::vector<std::string>>& commands) {
  auto census = std::make_shared<SizeCensus>();
  for (const std::vector<std::string>& dirs : commands) {
    walkForSizes(dirs, [&](int64_t size, const std::string& path) { census->add(size, path); });
  }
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
