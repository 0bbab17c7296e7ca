#include "engine/records.h"

std::optional<FileAndDir> lookUp(const FileTable& state, std::shared_mutex& stateLock,
                                 const Digest& digest) {
  std::shared_lock guard(stateLock);
  const auto it = state.find(digest);
  if (it == state.end()) return std::nullopt;
  return it->second;
}

void mergeInto(FileTable& state, std::shared_mutex& stateLock, FileTable&& incoming) {
  std::unique_lock guard(stateLock);
  // merge() moves only the nodes whose digest the state lacks: the first file to reach the
  // state stays, and nothing is copied.
  state.merge(incoming);
}
