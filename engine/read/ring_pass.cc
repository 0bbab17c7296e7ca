/*
 * Compares each pair through one ring read. Slot 2k holds the pair's own file and slot 2k+1 its
 * twin, then the bytes of both are matched.
 */
#include "engine/read/ring_pass.h"

#include <array>
#include <cstring>

bool RingPass::compare(std::span<const RingPair> pairs, std::span<Comparison> found) {
  constexpr size_t most = RingReader::maxFiles;
  std::array<int, most> dirFds{};
  std::array<const char*, most> names{};
  std::array<size_t, most> wants{};
  std::array<ssize_t, most> got{};
  const size_t n = pairs.size();
  for (size_t k = 0; k < n; ++k) {
    dirFds[2 * k] = pairs[k].dirFd;
    names[2 * k] = pairs[k].name;
    // The twin is named by path, so it is opened from the current directory.
    dirFds[2 * k + 1] = currentDirectoryFd;
    names[2 * k + 1] = pairs[k].other;
    // One byte more than the size: for size 100, 101 are asked, and a file grown to 101 or more
    // gives 101.
    wants[2 * k] = wants[2 * k + 1] = pairs[k].size + 1;
  }
  if (!ring_.read(std::span(dirFds.data(), 2 * n), std::span(names.data(), 2 * n),
                  std::span(wants.data(), 2 * n), std::span(got.data(), 2 * n))) {
    return false;
  }
  for (size_t k = 0; k < n; ++k) {
    const auto size = static_cast<ssize_t>(pairs[k].size);
    // A short or long read of either file leaves the pair undecided, not different.
    if (got[2 * k] != size || got[2 * k + 1] != size) {
      found[k] = Comparison::none;
      continue;
    }
    const bool equal = std::memcmp(ring_.bytes(2 * k), ring_.bytes(2 * k + 1), size) == 0;
    found[k] = equal ? Comparison::equal : Comparison::different;
  }
  return true;
}
