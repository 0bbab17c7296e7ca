#include "engine/walk/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "console/console.h"
#include "engine/cache/cache_session.h"
#include "engine/census/size_census.h"
#include "engine/filters.h"
#include "engine/read/hash_file.h"
#include "engine/resolve/file_plan.h"
#include "report/command_log.h"
#include "sys/ring_reader.h"
#include "sys/sys.h"
#include "tasks/queue.h"
#include "tasks/tasks.h"
#include "tasks/wait_group.h"
#include "tree/paths.h"

namespace {

// Files travel between the tasks in batches, so that a hand-over (and the wake-up of a
// waiting task) is paid once per batch rather than once per file. At most
// queueBatches * batchSize files wait in each queue.
constexpr size_t batchSize = 32;

// What the tasks of one fileWalker call share. Every task holds a reference to it, so a task
// left running after its caller has gone (a fatal error in onFile) never touches freed
// memory; the process ends soon after in that case.
struct Channels {
  Channels(const Settings& s, std::shared_ptr<const SizeCensus> c, std::shared_ptr<CacheSession> k)
      : settings(s), census(std::move(c)), cache(std::move(k)) {}
  const Settings settings;
  const std::shared_ptr<const SizeCensus> census;               // null: hash every file
  const std::shared_ptr<CacheSession> cache;                    // null: no files cache
  BoundedQueue<Batch> toProcess{queueBatches};                  // walker to workers
  BoundedQueue<std::vector<FileAndDir>> results{queueBatches};  // workers to the caller
  WaitGroup workers;                                            // workers that have not ended
  // For the command's log: files that passed the filters, and bytes read to decide.
  std::atomic<int64_t> considered{0};
  std::atomic<int64_t> bytesRead{0};
};

// Files no longer than this are compared with their twins through the ring (see comparePairs).
constexpr int64_t ringPairLimit = 16 * 1024;
// The bytes that the files of one ring read share: eight pairs of the largest, many more of
// smaller ones. Every page of it is touched in time, in each worker.
constexpr size_t ringRoom = 256 * 1024;

// The file that file i of `batch` is to be compared with, where both can be read through
// the ring.
struct RingTwin {
  const char* path = nullptr;           // the other of a pair, or the group's anchor.path
  std::optional<FileIdentity> state;    // the other's settled state at the count, if known
  std::optional<Anchor> anchor;
  Digest key;  // what file i gets when equal: the pair's key, or the anchor's digest
};

// Where the count pairs file i of `batch` with exactly one other file, or its size and first
// bytes with more than two files that already have an anchor, and both can be read through
// the ring, sets `twin` and returns true. False for any other file, among them one whose
// size or head is unique, so that it is still opened and a failure reported.
bool ringTwin(const SizeCensus& census, const Batch& batch, size_t i, const Foresight& seen,
              RingTwin& twin) {
  const std::string& path = batch.files[i].file.path;
  const int64_t size = batch.ids[i].size;
  if (batch.dir == nullptr || path.size() >= pathLimit || size <= 0 || size > ringPairLimit) {
    return false;
  }
  const SizeCensus::Outlook bySize = census.outlook(size, path);
  twin.path = bySize.twin;
  twin.state = bySize.twinState;
  twin.anchor.reset();
  if (twin.path != nullptr) {
    twin.key = census.pairKey(size);
  } else if (bySize.splitByHead && seen.kind == Foresight::knownHead) {
    const SizeCensus::Outlook byHead = census.outlook(size, seen.head, path);
    twin.path = byHead.twin;
    twin.state = byHead.twinState;
    twin.key = census.pairKey(size, seen.head);
    if (twin.path == nullptr && !byHead.unique) {
      twin.anchor = census.anchorOf(size, seen.head);
      if (twin.anchor) {
        twin.path = twin.anchor->path.c_str();
        twin.key = twin.anchor->digest;
      }
    }
  }
  return twin.path != nullptr && std::strlen(twin.path) < pathLimit;
}

// Compares each file of `batch` that ringTwin finds a twin for with that twin, byte by byte,
// both read through `ring` in one call: a pair of small files costs that call's share, and a
// status query of the twin only where the count did not read it settled, instead of eight
// system calls. Files filtered out (`wanted` false) or already decided by the count's
// foresight `seen` are left alone, and so is a file whose twin is the file itself (a hard
// link, or one file met by two commands), which proves nothing. A file is decided only where
// both reads went through and each gave exactly the size that the walk, and the count or a
// status query just before the read, had found for them: one byte more is asked for, so that
// a file that grew does not pass. What the ring opened is not looked at: the file decided is
// read in the state the walk found it in, which its move (or the move of a copy of it) must
// still find, and the twin's verdict stands only for the state a status query finds at its
// own visit. Whatever was swapped in and out meanwhile (a named pipe holding the same bytes)
// changed the change time. An anchor is looked at again after the read, and a file that
// differs from its group's anchor is left to be hashed. Every file left (PairOutcome::none)
// is opened on its own, which reports a failure and compares or hashes as it always has.
// True if a verdict was left for another file.
bool comparePairs(Channels& ch, Stats& stats, const Batch& batch, const std::vector<bool>& wanted,
                  const std::vector<Foresight>& seen, RingReader& ring,
                  std::vector<PairOutcome>& outcome) {
  constexpr size_t most = RingReader::maxFiles / 2;
  std::array<size_t, most> which{};
  std::array<RingTwin, most> twins;
  std::array<FileIdentity, most> others;
  std::array<int, 2 * most> dirFds{};
  std::array<const char*, 2 * most> names{};
  std::array<size_t, 2 * most> wants{};
  std::array<ssize_t, 2 * most> got{};
  // The other files of the pairs compared by earlier rounds: each of them has its verdict.
  std::vector<const char*> earlier;
  // Before any status of the other files is taken: see settled.
  const Timestamp lookedAt = wallClockNow();
  bool gave = false;
  const std::string* last = nullptr;  // the last file compared, for the progress line
  // In rounds of as many pairs as the ring has room for.
  for (size_t next = 0; next < batch.files.size();) {
    size_t n = 0;
    size_t room = ring.room();
    for (; next < batch.files.size() && n < most; ++next) {
      const size_t i = next;
      if (!wanted[i] || seen[i].kind == Foresight::twin || seen[i].kind == Foresight::noTwin) {
        continue;
      }
      RingTwin& twin = twins[n];
      if (!ringTwin(*ch.census, batch, i, seen[i], twin)) continue;
      const auto size = static_cast<size_t>(batch.ids[i].size);
      if (2 * ring.takes(size + 1) > room) break;  // the next round's first
      // The other one of a pair met earlier in this batch: its verdict is taken instead.
      const std::string& path = batch.files[i].file.path;
      bool pairedHere = std::find(earlier.begin(), earlier.end(), path) != earlier.end();
      for (size_t k = 0; k < n && !pairedHere; ++k) {
        pairedHere = !twins[k].anchor && path == twins[k].path;
      }
      if (pairedHere) continue;
      if (twin.state) {
        // The verdict is left for the other file's own visit in the state in which the count
        // read it: a visit that finds it so finds it unchanged since, bytes included.
        others[n] = *twin.state;
      } else {
        FileInfo info;
        std::string err;
        if (!lstatPath(twin.path, info, err) || !info.isRegular()) continue;
        others[n] = FileIdentity::of(info);
        if (twin.anchor && !(others[n] == twin.anchor->id)) continue;
      }
      if (others[n].size != batch.ids[i].size || others[n].sameFile(batch.ids[i])) continue;
      which[n] = i;
      dirFds[2 * n] = batch.dir->fd;
      names[2 * n] = lastElement(path);
      dirFds[2 * n + 1] = currentDirectoryFd;
      names[2 * n + 1] = twin.path;
      wants[2 * n] = wants[2 * n + 1] = size + 1;
      room -= 2 * ring.takes(size + 1);
      ++n;
    }
    if (n == 0) break;
    if (!ring.read(std::span(dirFds.data(), 2 * n), std::span(names.data(), 2 * n),
                   std::span(wants.data(), 2 * n), std::span(got.data(), 2 * n))) {
      break;
    }
    for (size_t k = 0; k < n; ++k) {
      if (!twins[k].anchor && next < batch.files.size()) earlier.push_back(twins[k].path);
      const size_t i = which[k];
      const auto size = static_cast<ssize_t>(batch.ids[i].size);
      if (got[2 * k] != size || got[2 * k + 1] != size) continue;
      const bool equal = std::memcmp(ring.bytes(2 * k), ring.bytes(2 * k + 1), size) == 0;
      if (twins[k].anchor) {
        // A file that differs from its group's anchor is hashed on its own. One found equal
        // gets the anchor's digest only while the anchor is still the file it was, in the
        // state it was read in: anything swapped in and out meanwhile (a named pipe holding
        // its bytes) changed its change time.
        FileInfo theirs;
        std::string err;
        if (!equal || !lstatPath(twins[k].path, theirs, err) || !theirs.isRegular() ||
            !(FileIdentity::of(theirs) == twins[k].anchor->id)) {
          continue;
        }
      }
      last = &batch.files[i].file.path;
      // Read in the state the walk found it in: a move of it, or of a copy kept for it, needs
      // it still so (the walk's status was taken before the read, so a file swapped in and
      // out meanwhile is not).
      outcome[i] = {equal ? PairOutcome::equal : PairOutcome::different, twins[k].key,
                    batch.ids[i]};
      // Counted as the comparison of hashFileAt counts it.
      stats.thisRunBytes.fetch_add(size, std::memory_order_relaxed);
      stats.thisRunFiles.fetch_add(1, std::memory_order_relaxed);
      ch.bytesRead.fetch_add(size, std::memory_order_relaxed);
      // The other file's own visit needs no reading while it stays as it was read.
      if (!twins[k].anchor && leaveVerdict(*ch.census, others[k], equal, twins[k].key, lookedAt)) {
        gave = true;
      }
    }
  }
  if (last != nullptr) stats.lastFile.store(std::make_shared<const std::string>(*last));
  return gave;
}

// The body of one hashing worker.
void fileProcessor(Channels& ch, Stats& stats) {
  HashScratch scratch;
  std::unique_ptr<RingReader> ring;
  if (ch.census != nullptr) {
    ring = std::make_unique<RingReader>(ringPairLimit + 1, ringRoom);
    if (!ring->available()) ring.reset();
  }
  std::vector<bool> wanted;
  std::vector<Foresight> seen;
  std::vector<PairOutcome> outcome;
  while (std::optional<Batch> batch = ch.toProcess.pop()) {
    const size_t n = batch->files.size();
    wanted.assign(n, false);
    seen.assign(n, Foresight{});
    outcome.assign(n, PairOutcome{});
    for (size_t i = 0; i < n; ++i) {
      wanted[i] = passesFilters(batch->files[i].file, ch.settings);
      if (wanted[i]) ch.considered.fetch_add(1, std::memory_order_relaxed);
      if (wanted[i] && ch.census != nullptr) seen[i] = ch.census->foresee(batch->ids[i]);
    }
    // Whether a comparison of this batch may have left a later file of it its verdict since
    // that file was looked up.
    bool compared = ch.census != nullptr && ring != nullptr && ring->available() &&
                    comparePairs(ch, stats, *batch, wanted, seen, *ring, outcome);
    std::vector<FileAndDir> hashed;
    hashed.reserve(n);
    const auto deliver = [&](FileAndDir& item, const Digest& digest, const FileIdentity& readAs) {
      item.file.hash = digest;
      item.file.readAs = readAs;
      item.dir = batch->root;
      hashed.push_back(std::move(item));
    };
    for (size_t i = 0; i < n; ++i) {
      if (!wanted[i]) continue;
      FileAndDir& item = batch->files[i];
      const std::string& path = item.file.path;
      const bool relative = batch->dir != nullptr && path.size() < pathLimit;
      const int dirFd = relative ? batch->dir->fd : currentDirectoryFd;
      const char* name = relative ? lastElement(path) : path.c_str();
      if (compared && seen[i].pairVerdict) seen[i] = ch.census->foresee(batch->ids[i]);
      // Files cache: the file's absolute path is its key there.
      CachedFile cached;
      if (ch.cache != nullptr) cached = {ch.cache.get(), ch.cache->keyOf(batch->root, path)};
      VisitFacts facts{outcome[i], seen[i], batch->ids[i]};
      FileInfo now;
      Digest fromCache;
      // Without the census every file is read or taken from the cache, whose digest is about
      // the state a status query at the visit finds; that query spares the open of a file
      // the cache knows.
      std::string err;
      if (ch.census == nullptr && !cached.absPath.empty() && lstatAt(dirFd, name, path, now, err)) {
        facts.atVisit = &now;
        if (ch.cache->find(cached.absPath, now, -1, fromCache)) facts.cached = &fromCache;
      }
      VisitPlan plan = planVisit(facts);
      if (plan.kind == VisitPlan::needStatus) {
        if (lstatAt(dirFd, name, path, now, err)) {
          facts.atVisit = &now;
          plan = planVisit(facts);
        } else {
          plan = VisitPlan{};  // opened below, which reports what is wrong
        }
      }
      if (plan.kind == VisitPlan::leave) continue;
      if (plan.kind == VisitPlan::take) {
        // Counted as what found it: a comparison reads the bytes, the cache reads none.
        if (plan.countBytes) {
          stats.thisRunBytes.fetch_add(plan.readAs.size, std::memory_order_relaxed);
          ch.bytesRead.fetch_add(plan.readAs.size, std::memory_order_relaxed);
        }
        if (outcome[i].kind == PairOutcome::none) {
          stats.thisRunFiles.fetch_add(1, std::memory_order_relaxed);
        }
        deliver(item, plan.key, plan.readAs);
        continue;
      }
      switch (hashFileAt(dirFd, name, path, stats, scratch, ch.census.get(), item.file.hash,
                         item.file.readAs, err, plan.head != nullptr ? &batch->ids[i] : nullptr,
                         plan.head, ch.cache != nullptr ? &cached : nullptr)) {
        case HashOutcome::hashed:
          item.dir = batch->root;
          hashed.push_back(std::move(item));
          break;
        case HashOutcome::failed:
          mPrint(err);
          if (ch.settings.log != nullptr) ch.settings.log->failed(path, err);
          break;
        case HashOutcome::noTwin:
          break;
      }
      compared = true;  // it may have been compared with its pair
    }
    batch->dir.reset();  // the directory closes once no file of it waits any more
    if (!hashed.empty()) ch.results.push(std::move(hashed));
  }
  ch.bytesRead.fetch_add(scratch.bytesRead, std::memory_order_relaxed);
}

}  // namespace

void fileWalker(const std::vector<std::string>& dirs, const Settings& settings,
                const OnFile& onFile, Stats& stats, std::shared_ptr<const SizeCensus> census,
                std::shared_ptr<CacheSession> cache, OnDirectory onDirectory) {
  auto ch = std::make_shared<Channels>(settings, std::move(census), std::move(cache));
  std::vector<std::thread> tasks;
  try {
    // The interpreter never asks for fewer than one worker; with none the walk would wait
    // forever for room in toProcess.
    launchCounted(tasks, std::max(1, settings.threads), ch->workers,
                  [ch, &stats] { fileProcessor(*ch, stats); });
    launch(tasks, [ch] { chanCloser(ch->workers, ch->results); });
    launch(tasks, [ch, dirs, onDirectory = std::move(onDirectory)] {
      walkRootsToQueue(dirs, ch->toProcess, batchSize, false, false, &onDirectory);
    });
    while (std::optional<std::vector<FileAndDir>> batch = ch->results.pop()) {
      for (FileAndDir& item : *batch) onFile(std::move(item));
    }
  } catch (...) {
    // Tasks already started keep what they share alive and end with the process.
    for (std::thread& t : tasks) t.detach();
    throw;
  }
  for (std::thread& t : tasks) t.join();
  if (settings.log != nullptr) {
    settings.log->addConsidered(ch->considered.load());
    settings.log->addBytesRead(ch->bytesRead.load());
  }
}
