#include "engine/records.h"

std::optional<FileAndDir> lookUp(const SeenTable& seen, std::shared_mutex& seenLock,
                                 const Digest& digest) {
  std::shared_lock guard(seenLock);
  const auto it = seen.find(digest);
  if (it == seen.end()) return std::nullopt;
  return it->second;
}

void mergeInto(SeenTable& seen, std::shared_mutex& seenLock, SeenTable&& incoming) {
  std::unique_lock guard(seenLock);
  // merge() moves only the nodes whose digest the seen table lacks: the first file to reach
  // it stays, and nothing is copied.
  seen.merge(incoming);
}
