/*
 * Resolves one file through a loop. nextStep picks a step from the census and the file's
 * FileFacts. Steps that only ask what the run knows go to the recorder, and steps that read go to
 * perform through the reader. Every result is written back into FileFacts, so the next call to
 * nextStep sees it. The loop ends when the file is left, taken or failed. hashFile runs the same
 * loop with no census and an empty cache path.
 */
#include "engine/resolve/resolve_file.h"

#include <cassert>

#include "engine/census/size_census.h"

namespace {

Resolution failure(std::string err) {
  Resolution r;
  r.kind = Resolution::failed;
  r.err = std::move(err);
  return r;
}

// Performs `step`, one that reads, on the file of `f`. False with `err` set where the
// reading failed.
bool perform(const Step& step, FileFacts& f, FileReader& reader, Recorder& recorder,
             const std::string& cachePath, std::string& err) {
  FileInfo info;
  switch (step.kind) {
    case Step::takeStatus:
      // The flag is set even when the status fails, with atVisit left empty; the open that follows
      // reports what is wrong.
      f.statusTaken = true;
      if (reader.status(info, err)) f.atVisit = info;
      return true;  // a file that cannot be looked at is opened, which says what is wrong
    case Step::askCache: {
      Digest digest;
      // The cache is asked about the version seen at the visit until the file is open, and about
      // the opened version after that. Each result goes into its own fields.
      if (!f.opened) {
        f.cacheAskedAtVisit = true;
        if (reader.cached(*f.atVisit, digest)) f.cachedAtVisit = digest;
      } else {
        f.cacheAskedOpened = true;
        if (reader.cached(*f.opened, digest)) f.cachedOpened = digest;
      }
      return true;
    }
    case Step::open:
      if (!reader.open(info, f.lookedAt, err)) return false;
      f.opened = info;
      return true;
    case Step::retakeStatus:
      f.statusRetaken = true;
      if (!reader.statusOfOpen(info, err)) return false;
      f.opened = info;
      return true;
    case Step::readHead: {
      uint64_t head = 0;
      if (!reader.readHead(head, err)) return false;
      f.head = head;
      return true;
    }
    case Step::compareWithTwin: {
      FileVersion other;
      f.twinKey = step.key;
      f.twin = reader.compare(FileVersion::of(*f.opened), step.other, nullptr, other, err);
      if (f.twin == Comparison::readFailed) return false;
      // Only a verdict of equal or different is recorded for the twin, about the version the
      // comparison read it in. A result of changed or unavailable leaves nothing for the twin, and
      // the file goes on to other steps.
      if (f.twin == Comparison::equal || f.twin == Comparison::different) {
        recorder.compared(other, f.twin == Comparison::equal, step.key, f.lookedAt);
      }
      return true;
    }
    case Step::compareWithAnchor: {
      FileVersion seen;
      f.withAnchor =
          reader.compare(FileVersion::of(*f.opened), step.other, &f.anchor.anchor.id, seen, err);
      return f.withAnchor != Comparison::readFailed;
    }
    case Step::hash:
    case Step::readThrough: {
      int64_t size = 0;
      // A read-through reads the bytes without keeping a digest. Only a hash is recorded, with its
      // digest.
      if (!reader.hash(step.kind == Step::hash, f.digest, size, err)) return false;
      f.read = true;
      if (step.kind == Step::hash) recorder.hashed(f, step, cachePath, reader.descriptor(), size);
      return true;
    }
    default:
      assert(false && "not a reading step");
      return true;
  }
}

}  // namespace

Resolution resolveFile(const SizeCensus* census, FileFacts& f, FileReader& reader,
                       Recorder& recorder, const std::string& cachePath) {
  std::string err;
  for (;;) {
    const Step step = nextStep(census, f);
    switch (step.kind) {
      case Step::leave:
        recorder.finished(f, nullptr);
        return {};
      case Step::take: {
        if (step.fromCache) recorder.tookCached(cachePath);
        recorder.finished(f, &step);
        Resolution r;
        r.kind = Resolution::taken;
        r.key = step.key;
        r.readAs = step.readAs;
        return r;
      }
      case Step::askVerdict:
        recorder.askVerdict(f);
        break;
      case Step::askAnchor:
        recorder.askAnchor(f, step, census->mayClaimAnchor(step.group.size, step.group.head));
        break;
      case Step::askRingAnchor:
      case Step::compareInRing:
        // Ring steps are planned over a whole batch by compareInRing, which clears ringReady on
        // every file before single-file resolving begins.
        assert(false && "the ring's steps are planned over a batch");
        return {};
      default:
        // A failed read ends the file at once, and the recorder is told it finished with no step.
        if (!perform(step, f, reader, recorder, cachePath, err)) {
          recorder.finished(f, nullptr);
          return failure(std::move(err));
        }
    }
  }
}

bool hashFile(const std::string& path, Stats& stats, ReadScratch& scratch, Digest& digest,
              std::string& err) {
  Recorder recorder(nullptr, nullptr, stats);
  PlainReader reader(currentDirectoryFd, path.c_str(), path, scratch, recorder);
  FileFacts facts;
  facts.path = &path;
  // A default Resolution holds an all-zero key, so a failure also resets `digest`.
  Resolution r = resolveFile(nullptr, facts, reader, recorder, "");
  digest = r.key;
  err = std::move(r.err);
  return r.kind == Resolution::taken;
}
