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

// A file of the batch that a round of the ring compares: the step that says with what, and
// the other file's version, which the verdict is about.
struct RingCandidate {
  size_t file = 0;
  Step step;
  FileVersion other;
};

// The other file of a pair or the group's anchor, as `step` names it, in the version that
// the comparison's verdict is about: the count's settled version, or a status query's now.
// False where it is no file to compare with: gone, not a regular file, an anchor no longer
// as it was read, another size, or this very file (a hard link, or one file met by two
// commands), which proves nothing.
bool otherVersion(const FileFacts& f, const Step& step, FileVersion& other) {
  if (step.otherVersion) {
    // A visit that finds the other file in the version in which the count read it finds it
    // unchanged since, bytes included.
    other = *step.otherVersion;
  } else {
    FileInfo info;
    std::string err;
    if (!lstatPath(step.other, info, err) || !info.isRegular()) return false;
    other = FileVersion::of(info);
    if (step.withAnchor && !(other == f.ringAnchor->id)) return false;
  }
  return other.size == f.walked.size && !other.sameFile(f.walked);
}

// Fills `round` with the files from facts[next] on that the ring compares next, as many as
// its room holds, and moves `next` past them. The other file of a pair compared earlier in
// this batch (`earlier`, or in this round) is left out: the comparison's verdict reaches it.
size_t planRound(const SizeCensus& census, int dirFd, std::span<FileFacts> facts, size_t& next,
                 const RingPass& ring, Recorder& recorder, const std::vector<const char*>& earlier,
                 std::span<RingCandidate> round) {
  size_t n = 0;
  size_t room = ring.roomLeft();
  for (; next < facts.size() && n < round.size(); ++next) {
    FileFacts& f = facts[next];
    f.ringReady = inDirectory(dirFd, *f.path);
    const Step step = plannedStep(census, f, recorder);
    if (step.kind != Step::compareInRing) continue;
    const auto size = static_cast<size_t>(f.walked.size);
    if (ring.takes(size) > room) break;  // the next round's first
    const std::string& path = *f.path;
    bool pairedHere = std::find(earlier.begin(), earlier.end(), path) != earlier.end();
    for (size_t k = 0; k < n && !pairedHere; ++k) {
      pairedHere = !round[k].step.withAnchor && path == round[k].step.other;
    }
    if (pairedHere || !otherVersion(f, step, round[n].other)) continue;
    round[n].file = next;
    round[n].step = step;
    room -= ring.takes(size);
    ++n;
  }
  return n;
}

// What the ring found for the file of `c`: equal or different bytes, read in the version the
// walk found it in. An anchor is looked at again after the read: a file that differs from
// its group's anchor, or whose anchor is no longer the file it was, in the version it was
// read in, is left to be hashed on its own.
void recordComparison(const RingCandidate& c, Comparison found, FileFacts& f, Timestamp lookedAt,
                      Recorder& recorder) {
  if (found == Comparison::none) return;
  const bool equal = found == Comparison::equal;
  if (c.step.withAnchor) {
    FileInfo theirs;
    std::string err;
    if (!equal || !lstatPath(c.step.other, theirs, err) || !stillAsRead(f.ringAnchor->id, theirs)) {
      return;
    }
  }
  f.ring = found;
  f.ringKey = c.step.key;
  recorder.readInRing(f.walked.size);
  // The other file's own visit needs no reading while it stays as it was read.
  if (!c.step.withAnchor) recorder.compared(c.other, equal, c.step.key, lookedAt);
}

// Compares each small file of `facts` that nextStep pairs, unopened, with a twin or its
// group's anchor through the ring, both read in one call: a pair of small files costs that
// call's share, and a status query of the twin only where the count did not read it
// settled. A file is decided only where both reads gave exactly the size that the walk,
// and the count or a status query just before the read, had found for them. What the ring
// opened is not looked at: the file decided is read in the version the walk found it in,
// which its move (or the move of a copy of it) must still find, and the twin's verdict
// stands only for the version a status query finds at its own visit. Whatever was swapped
// in and out meanwhile (a named pipe holding the same bytes) changed the change time. Every
// file left is resolved on its own afterwards, which reports a failure and compares or
// hashes as it always does.
void compareInRing(const SizeCensus& census, int dirFd, std::span<FileFacts> facts, RingPass& ring,
                   Recorder& recorder) {
  constexpr size_t most = RingReader::maxFiles / 2;
  std::array<RingCandidate, most> round;
  std::array<RingPair, most> pairs;
  std::array<Comparison, most> found{};
  // The other files of the pairs compared by earlier rounds: each of them has its verdict.
  std::vector<const char*> earlier;
  // Before any status of the other files is taken: see settled.
  const Timestamp lookedAt = wallClockNow();
  const std::string* last = nullptr;  // the last file compared, for the progress line
  for (size_t next = 0; next < facts.size();) {
    const size_t n = planRound(census, dirFd, facts, next, ring, recorder, earlier, round);
    if (n == 0) break;
    for (size_t k = 0; k < n; ++k) {
      const FileFacts& f = facts[round[k].file];
      pairs[k] = {dirFd, lastElement(*f.path), round[k].step.other,
                  static_cast<size_t>(f.walked.size)};
    }
    if (!ring.compare(std::span(pairs.data(), n), std::span(found.data(), n))) break;
    for (size_t k = 0; k < n; ++k) {
      if (!round[k].step.withAnchor && next < facts.size()) earlier.push_back(round[k].step.other);
      FileFacts& f = facts[round[k].file];
      recordComparison(round[k], found[k], f, lookedAt, recorder);
      if (f.ring != Comparison::none) last = f.path;
    }
  }
  for (FileFacts& f : facts) f.ringReady = false;
  if (last != nullptr) recorder.show(*last);
}

}  // namespace

void resolveBatch(const BatchReading& reading, int dirFd, std::span<FileFacts> facts,
                  std::span<const std::string> cachePaths,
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
    const std::string& cachePath = cachePaths.empty() ? noKey : cachePaths[i];
    PlainReader reader(relative ? dirFd : currentDirectoryFd,
                       relative ? lastElement(path) : path.c_str(), path, *reading.scratch,
                       recorder, reading.cache, &cachePath);
    Resolution r = resolveFile(reading.census, f, reader, recorder, cachePath);
    onResolved(i, r);
  }
  recorder.setBatch({});
}
