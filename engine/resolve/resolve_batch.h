#pragma once
// Resolving the files of one directory's batch: the small ones that the count pairs with
// another file, first, compared unopened through one ring in rounds of what it holds
// (engine/read/ring_pass.h); then each file on its own (resolveFile).

#include <functional>
#include <span>
#include <string>

#include "engine/read/plain_reader.h"
#include "engine/read/ring_pass.h"
#include "engine/resolve/next_step.h"
#include "engine/resolve/recorder.h"
#include "engine/resolve/resolve_file.h"

class CacheSession;
class SizeCensus;

// What the resolving of a batch needs besides its files: the count (null: every file is
// hashed or taken from the cache), the task's ring (null or unavailable: none) and reading
// buffer, the recorder, and the command's files cache with each file's key in it.
struct BatchReading {
  const SizeCensus* census = nullptr;
  RingPass* ring = nullptr;
  ReadScratch* scratch = nullptr;
  Recorder* recorder = nullptr;
  CacheSession* cache = nullptr;
};

// Resolves the files of `facts`, all found in the open directory `dirFd` (-1: each is opened
// by its path), with the files cache's paths `cachePaths` (one per file, or none without a
// cache), and tells `onResolved` how each ended, in order, from the calling task.
void resolveBatch(const BatchReading& reading, int dirFd, std::span<FileFacts> facts,
                  std::span<const std::string> cachePaths,
                  const std::function<void(size_t, Resolution&)>& onResolved);
