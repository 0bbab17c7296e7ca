#include "engine/walk/count_walk.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <utility>

#include "engine/freshness.h"
#include "engine/read/head_hash.h"
#include "engine/walk/traversal.h"
#include "sys/ring_reader.h"
#include "tasks/tasks.h"
#include "tree/duplicates_tree.h"
#include "tree/paths.h"
#include "tree/roots.h"

namespace {

// The count, which only reads heads, takes batches of countBatchSize files: one call
// to the ring each.
constexpr size_t countBatchSize = 64;

// What the count learns of one file.
struct HeadRead {
  std::string path;
  int64_t size = 0;
  bool ok = false;
  uint64_t head = 0;
  FileInfo info;
};

// Reads the heads of `r` one call at a time: open, status of the open file, read and
// close.
void readHeadAlone(HeadRead& r, const DirHandle* dir, std::vector<uint8_t>& buffer) {
  const bool relative = dir != nullptr && r.path.size() < pathLimit;
  int fd = -1;
  std::string err;
  if (!openNoFollowNonBlockingAt(relative ? dir->fd : currentDirectoryFd,
                                 relative ? lastElement(r.path) : r.path.c_str(), r.path, fd,
                                 r.info, err)) {
    return;
  }
  if (r.size < 0 && r.info.isRegular()) r.size = r.info.size;
  // No more than the file holds is asked for, so no read is spent on its end.
  const size_t want = static_cast<size_t>(std::clamp<int64_t>(r.info.size, 0, headSize));
  size_t got = 0;
  r.ok = r.info.isRegular() && readFullAt(fd, r.path, buffer.data(), want, 0, got, err);
  if (r.ok) r.head = headHash(buffer.data(), got);
  closeFd(fd);
}

// Reads the heads of the files of `reads`, all listed in `dir`, through `together`:
// a status query of each, then their opens, reads and closes in one call. Sets done[i] for
// each file read so; any other (a failure, a short read, a long path) is left to be read
// alone, which reports it as it always has. The status is taken just before the open rather
// than of the open file: a file replaced in between lends its head to the status of
// the other, which can only make the count miss a twin, since heads only ever decide
// that a file has none, or which files are compared whole.
void readHeadsTogether(std::vector<HeadRead>& reads, const DirHandle& dir, RingReader& together,
                       std::vector<bool>& done) {
  constexpr size_t most = RingReader::maxFiles;
  for (size_t from = 0; from < reads.size(); from += most) {
    std::array<const char*, most> names{};
    std::array<size_t, most> wants{}, which{};
    std::array<FileInfo, most> infos;
    std::array<ssize_t, most> got{};
    size_t n = 0;
    for (size_t i = from; i < std::min(reads.size(), from + most); ++i) {
      HeadRead& r = reads[i];
      std::string err;
      if (r.path.size() >= pathLimit ||
          !lstatAt(dir.fd, lastElement(r.path), r.path, infos[n], err) || !infos[n].isRegular()) {
        continue;
      }
      names[n] = lastElement(r.path);
      wants[n] = static_cast<size_t>(std::clamp<int64_t>(infos[n].size, 0, headSize));
      which[n] = i;
      ++n;
    }
    if (n == 0) continue;
    if (!together.read(dir.fd, std::span(names.data(), n), std::span(wants.data(), n),
                       std::span(got.data(), n))) {
      return;
    }
    for (size_t k = 0; k < n; ++k) {
      if (got[k] < 0 || static_cast<size_t>(got[k]) != wants[k]) continue;
      HeadRead& r = reads[which[k]];
      r.info = infos[k];
      if (r.size < 0) r.size = r.info.size;
      r.ok = true;
      r.head = headHash(together.bytes(k), wants[k]);
      done[which[k]] = true;
    }
  }
}

}  // namespace

void walkForHeads(const std::vector<std::string>& dirs, const OnHead& onHead) {
  // The walker task lists the trees while reader tasks read the heads of each file it
  // found, relative to the directory it was listed in; the results come back here.
  struct HeadChannels {
    BoundedQueue<Batch> toRead{queueBatches};
    BoundedQueue<std::vector<HeadRead>> results{queueBatches};
    WaitGroup workers;
  };
  constexpr int readers = 2;
  auto ch = std::make_shared<HeadChannels>();
  const auto reader = [ch] {
    std::vector<uint8_t> buffer(headSize);
    RingReader together(headSize);
    while (std::optional<Batch> batch = ch->toRead.pop()) {
      std::vector<HeadRead> reads(batch->files.size());
      for (size_t i = 0; i < reads.size(); ++i) {
        reads[i].path = std::move(batch->files[i].file.path);
        reads[i].size = batch->ids[i].size;  // -1: taken from the listing, not yet known
      }
      std::vector<bool> done(reads.size());
      if (together.available() && batch->dir != nullptr) {
        readHeadsTogether(reads, *batch->dir, together, done);
      }
      for (size_t i = 0; i < reads.size(); ++i) {
        if (!done[i]) readHeadAlone(reads[i], batch->dir.get(), buffer);
      }
      batch->dir.reset();
      ch->results.push(std::move(reads));
    }
  };
  const auto walker = [ch, dirs] {
    walkRootsToQueue(dirs, ch->toRead, countBatchSize, /*quiet=*/true,
                     /*takeListedFiles=*/true);
  };
  runPipeline(ch, readers, reader, walker, [&](std::vector<HeadRead>& reads) {
    for (HeadRead& r : reads) {
      // A file taken from the listing that could not be opened as a regular file has no
      // known size: it is not counted, and cannot be delivered unless it changes.
      if (r.size < 0) continue;
      // The version that was read is told only where it is the one that was counted.
      const bool same = r.ok && r.info.size == r.size;
      onHead(r.size, std::move(r.path), r.ok ? &r.head : nullptr, same ? &r.info : nullptr);
    }
  });
}

std::shared_ptr<SizeCensus> countSizes(const std::vector<std::vector<std::string>>& commands) {
  auto census = std::make_shared<SizeCensus>();
  // Before any status is taken: see settled.
  const Timestamp start = wallClockNow();
  for (const std::vector<std::string>& dirs : commands) {
    walkForHeads(
        dirs, [&](int64_t size, std::string path, const uint64_t* head, const FileInfo* opened) {
          const bool settledThen = opened != nullptr && settled(FileVersion::of(*opened), start);
          census->add(size, std::move(path), head, settledThen);
          if (head != nullptr && opened != nullptr) {
            census->opened(FileVersion::of(*opened), *head, settledThen);
          }
        });
  }
  census->compact();
  // What the count held for every visit (paths, heads by size) is freed by now.
  releaseFreedMemory();
  return census;
}

std::shared_ptr<const RunCensus> censusFor(const DigestNeeds& needs) {
  std::shared_ptr<SizeCensus> census = countSizes(needs.directoryCommands);
  auto run = std::make_shared<RunCensus>();
  run->census = census;
  if (needs.moves) census->withoutKeyAnchors();
  std::string cwd, err;
  if (!currentDirectory(cwd, err)) {
    census->withoutPairs();
    return run;
  }
  for (const std::string& cleaned : needs.cleanedRoots) {
    // The duplicates tree is made beside the root, and reached without following a link.
    const std::string duplicates = rootLocation(cwd, duplicatesTreeOf(absoluteIn(cwd, cleaned)));
    for (const std::vector<std::string>& dirs : needs.directoryCommands) {
      for (const std::string& root : dirs) {
        if (treesOverlap(rootLocation(cwd, root), duplicates)) census->withoutPairs();
      }
    }
  }
  return run;
}
