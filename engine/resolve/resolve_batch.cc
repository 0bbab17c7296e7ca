#include "engine/resolve/resolve_batch.h"

#include <algorithm>
#include <array>
#include <vector>

#include "engine/census/size_census.h"
#include "engine/freshness.h"
#include "tree/paths.h"

namespace {

// Whether the file of `path` can be named relative to the batch's open directory.
bool inDirectory(int dirFd, const std::string& path) {
  return dirFd >= 0 && path.size() < pathLimit;
}

// Takes the steps of `f` that only ask what the run knows (a verdict, an anchor), and
// returns the first step that reads.
Step plannedStep(const SizeCensus& census, FileFacts& f, Recorder& recorder) {
  for (;;) {
    const Step step = nextStep(&census, f);
    if (step.kind == Step::askVerdict) {
      recorder.askVerdict(f);
    } else if (step.kind == Step::askRingAnchor) {
      recorder.askRingAnchor(f, step.group);
    } else {
      return step;
    }
  }
}

// Compares each file of `facts` that nextStep pairs, unopened, with a twin or its group's
// anchor through the ring, both read in one call: a pair of small files costs that call's
// share, and a status query of the twin only where the count did not read it settled. A
// file whose twin is the file itself (a hard link, or one file met by two commands) proves
// nothing and is left alone, and so is the other file of a pair compared earlier in this
// batch, which the comparison's verdict reaches. A file is decided only where both reads
// gave exactly the size that the walk, and the count or a status query just before the
// read, had found for them. What the ring opened is not looked at: the file decided is read
// in the version the walk found it in, which its move (or the move of a copy of it) must
// still find, and the twin's verdict stands only for the version a status query finds at its
// own visit. Whatever was swapped in and out meanwhile (a named pipe holding the same bytes)
// changed the change time. An anchor is looked at again after the read, and a file that
// differs from its group's anchor is left to be hashed. Every file left is resolved on its
// own afterwards, which reports a failure and compares or hashes as it always does.
void compareInRing(const SizeCensus& census, int dirFd, std::span<FileFacts> facts,
                   RingPass& ring, Recorder& recorder) {
  constexpr size_t most = RingReader::maxFiles / 2;
  std::array<size_t, most> which{};
  std::array<Step, most> steps;
  std::array<FileIdentity, most> others;
  std::array<RingPair, most> pairs;
  std::array<Comparison, most> found{};
  // The other files of the pairs compared by earlier rounds: each of them has its verdict.
  std::vector<const char*> earlier;
  // Before any status of the other files is taken: see settled.
  const Timestamp lookedAt = wallClockNow();
  const std::string* last = nullptr;  // the last file compared, for the progress line
  for (size_t next = 0; next < facts.size();) {
    size_t n = 0;
    size_t room = ring.roomLeft();
    for (; next < facts.size() && n < most; ++next) {
      FileFacts& f = facts[next];
      f.ringReady = inDirectory(dirFd, *f.path);
      const Step step = plannedStep(census, f, recorder);
      if (step.kind != Step::compareInRing) continue;
      const auto size = static_cast<size_t>(f.walked.size);
      if (ring.takes(size) > room) break;  // the next round's first
      const std::string& path = *f.path;
      bool pairedHere = std::find(earlier.begin(), earlier.end(), path) != earlier.end();
      for (size_t k = 0; k < n && !pairedHere; ++k) {
        pairedHere = !steps[k].withAnchor && path == steps[k].other;
      }
      if (pairedHere) continue;
      if (step.otherState) {
        // The verdict is left for the other file's own visit in the version in which the
        // count read it: a visit that finds it so finds it unchanged since, bytes included.
        others[n] = *step.otherState;
      } else {
        FileInfo info;
        std::string err;
        if (!lstatPath(step.other, info, err) || !info.isRegular()) continue;
        others[n] = FileIdentity::of(info);
        if (step.withAnchor && !(others[n] == f.ringAnchor->id)) continue;
      }
      if (others[n].size != f.walked.size || others[n].sameFile(f.walked)) continue;
      which[n] = next;
      steps[n] = step;
      pairs[n] = {dirFd, lastElement(path), step.other, size};
      room -= ring.takes(size);
      ++n;
    }
    if (n == 0) break;
    if (!ring.compare(std::span(pairs.data(), n), std::span(found.data(), n))) break;
    for (size_t k = 0; k < n; ++k) {
      const Step& step = steps[k];
      if (!step.withAnchor && next < facts.size()) earlier.push_back(step.other);
      FileFacts& f = facts[which[k]];
      if (found[k] == Comparison::none) continue;
      const bool equal = found[k] == Comparison::equal;
      if (step.withAnchor) {
        // A file that differs from its group's anchor is hashed on its own. One found equal
        // gets the anchor's digest only while the anchor is still the file it was, in the
        // version it was read in.
        FileInfo theirs;
        std::string err;
        if (!equal || !lstatPath(step.other, theirs, err) ||
            !stillAsRead(f.ringAnchor->id, theirs)) {
          continue;
        }
      }
      last = f.path;
      f.ring = found[k];
      f.ringKey = step.key;
      recorder.readInRing(f.walked.size);
      // The other file's own visit needs no reading while it stays as it was read.
      if (!step.withAnchor) recorder.compared(others[k], equal, step.key, lookedAt);
    }
  }
  for (FileFacts& f : facts) f.ringReady = false;
  if (last != nullptr) recorder.show(*last);
}

}  // namespace

void resolveBatch(const BatchReading& reading, int dirFd, std::span<FileFacts> facts,
                  std::span<const std::string> cacheKeys,
                  const std::function<void(size_t, Resolution&)>& onResolved) {
  Recorder& recorder = *reading.recorder;
  recorder.setBatch(facts);
  if (reading.census != nullptr && reading.ring != nullptr && reading.ring->available()) {
    compareInRing(*reading.census, dirFd, facts, *reading.ring, recorder);
  }
  static const std::string noKey;
  for (size_t i = 0; i < facts.size(); ++i) {
    FileFacts& f = facts[i];
    recorder.setBatch(facts, i + 1);
    const std::string& path = *f.path;
    const bool relative = inDirectory(dirFd, path);
    const std::string& cacheKey = cacheKeys.empty() ? noKey : cacheKeys[i];
    PlainReader reader(relative ? dirFd : currentDirectoryFd,
                       relative ? lastElement(path) : path.c_str(), path, *reading.scratch,
                       recorder, reading.cache, &cacheKey);
    Resolution r = resolveFile(reading.census, f, reader, recorder, cacheKey);
    onResolved(i, r);
  }
  recorder.setBatch({});
}
