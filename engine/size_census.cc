#include "engine/size_census.h"

#include "engine/walk.h"

void SizeCensus::add(int64_t size) {
  uint8_t& count = counts_[size];
  if (count < 2) ++count;
}

bool SizeCensus::unique(int64_t size) const {
  const auto it = counts_.find(size);
  return it != counts_.end() && it->second == 1;
}

std::shared_ptr<const SizeCensus> countSizes(
    const std::vector<std::vector<std::string>>& commands) {
  auto census = std::make_shared<SizeCensus>();
  for (const std::vector<std::string>& dirs : commands) {
    walkForSizes(dirs, [&](int64_t size) { census->add(size); });
  }
  return census;
}
