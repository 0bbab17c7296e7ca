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
  // try_emplace leaves an existing entry alone: the first file to reach the state stays.
  for (auto& [digest, entry] : incoming) state.try_emplace(digest, std::move(entry));
}
