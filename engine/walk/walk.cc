#include "engine/walk/walk.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "console/console.h"
#include "engine/cache/cache_session.h"
#include "engine/census/size_census.h"
#include "engine/filters.h"
#include "engine/read/plain_reader.h"
#include "engine/read/ring_pass.h"
#include "engine/resolve/recorder.h"
#include "engine/resolve/resolve_batch.h"
#include "engine/walk/count_walk.h"
#include "report/command_log.h"
#include "sys/sys.h"
#include "tasks/queue.h"
#include "tasks/tasks.h"
#include "tasks/wait_group.h"

namespace {

// Files travel between the tasks in batches, so that a hand-over (and the wake-up of a
// waiting task) is paid once per batch rather than once per file. At most
// queueBatches * batchSize files wait in each queue.
constexpr size_t batchSize = 32;

// What the tasks of one fileWalker call share. Every task holds a reference to it, so a task
// left running after its caller has gone (a fatal error in onFile) never touches freed
// memory; the process ends soon after in that case.
struct Channels {
  Channels(const Settings& s, std::shared_ptr<const RunCensus> c, std::shared_ptr<CacheSession> k)
      : settings(s), count(std::move(c)), cache(std::move(k)) {}
  const Settings settings;
  const std::shared_ptr<const RunCensus> count;                 // null: hash every file
  const std::shared_ptr<CacheSession> cache;                    // null: no files cache
  BoundedQueue<Batch> toProcess{queueBatches};                  // walker to workers
  BoundedQueue<std::vector<FileAndDir>> results{queueBatches};  // workers to the caller
  WaitGroup workers;                                            // workers that have not ended
  // For the command's log: files that passed the filters, and bytes read to decide.
  std::atomic<int64_t> considered{0};
  std::atomic<int64_t> bytesRead{0};
};

// The body of one hashing worker: each batch's files that pass the filters are resolved
// (engine/resolve/resolve_batch.h), and those taken go back to the command's task.
void fileProcessor(Channels& ch, Stats& stats) {
  const SizeCensus* census = ch.count != nullptr ? ch.count->census.get() : nullptr;
  ReadScratch scratch;
  std::unique_ptr<RingPass> ring;
  if (census != nullptr) {
    ring = std::make_unique<RingPass>(ringPairLimit);
    if (!ring->available()) ring.reset();
  }
  Recorder recorder(census != nullptr ? ch.count->verdicts.get() : nullptr, ch.cache.get(), stats);
  const BatchReading reading{census, ring.get(), &scratch, &recorder, ch.cache.get()};
  std::vector<FileFacts> facts;
  std::vector<size_t> place;  // where each file of `facts` lies in its batch
  std::vector<std::string> cachePaths;
  int64_t considered = 0;  // counted here, and added to the command's count once
  while (std::optional<Batch> batch = ch.toProcess.pop()) {
    facts.clear();
    place.clear();
    cachePaths.clear();
    for (size_t i = 0; i < batch->files.size(); ++i) {
      const File& file = batch->files[i].file;
      if (!passesFilters(file, ch.settings)) continue;
      ++considered;
      FileFacts& f = facts.emplace_back();
      f.path = &file.path;
      f.walked = batch->ids[i];
      if (census != nullptr) f.foresight = census->foresee(f.walked);
      if (ch.cache != nullptr) {
        // Files cache: the file's absolute path is its key there.
        cachePaths.push_back(ch.cache->keyOf(batch->root, file.path));
        f.cacheKnown = !cachePaths.back().empty();
      }
      place.push_back(i);
    }
    std::vector<FileAndDir> delivered;
    delivered.reserve(facts.size());
    const int dirFd = batch->dir != nullptr ? batch->dir->fd : -1;
    resolveBatch(reading, dirFd, facts, cachePaths, [&](size_t k, Resolution& r) {
      // The file's facts are not looked at again once it is resolved, so its path moves on.
      FileAndDir& item = batch->files[place[k]];
      switch (r.kind) {
        case Resolution::taken:
          item.file.key = r.key;
          item.file.readAs = r.readAs;
          item.root = batch->root;
          delivered.push_back(std::move(item));
          break;
        case Resolution::failed:
          mPrint(r.err);
          if (ch.settings.log != nullptr) ch.settings.log->failed(item.file.path, r.err);
          break;
        case Resolution::left:
          break;
      }
    });
    batch->dir.reset();  // the directory closes once no file of it waits any more
    if (!delivered.empty()) ch.results.push(std::move(delivered));
  }
  ch.considered.fetch_add(considered, std::memory_order_relaxed);
  ch.bytesRead.fetch_add(recorder.bytes(), std::memory_order_relaxed);
}

}  // namespace

void fileWalker(const std::vector<std::string>& dirs, const Settings& settings,
                const OnFile& onFile, Stats& stats, std::shared_ptr<const RunCensus> count,
                std::shared_ptr<CacheSession> cache, OnDirectory onDirectory) {
  auto ch = std::make_shared<Channels>(settings, std::move(count), std::move(cache));
  // The interpreter never asks for fewer than one worker; with none the walk would wait
  // forever for room in toProcess.
  runPipeline(
      ch, std::max(1, settings.threads), [ch, &stats] { fileProcessor(*ch, stats); },
      [ch, dirs, onDirectory = std::move(onDirectory)] {
        walkRootsToQueue(dirs, ch->toProcess, batchSize, false, false, &onDirectory);
      },
      [&](std::vector<FileAndDir>& files) {
        for (FileAndDir& item : files) onFile(std::move(item));
      });
  if (settings.log != nullptr) {
    settings.log->addConsidered(ch->considered.load());
    settings.log->addBytesRead(ch->bytesRead.load());
  }
}
