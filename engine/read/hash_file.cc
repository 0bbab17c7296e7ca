#include "engine/read/hash_file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "engine/cache/cache_session.h"
#include "engine/census/size_census.h"
#include "engine/resolve/file_plan.h"
#include "sys/scoped.h"
#include "sys/sys.h"

namespace {

// The SHA-256 implementation, looked up once for the process: an implicit look-up on every
// file would take the provider store's lock from every worker.
const EVP_MD* sha256() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? static_cast<const EVP_MD*>(fetched) : EVP_sha256();
  }();
  return md;
}

enum class Comparison {
  equal,
  different,
  readFailed,
  changed,          // this file changed while it was read: it is hashed from the start
  twinUnavailable,  // the other file is gone, changed, or is this very file
};

// Reads exactly `want` bytes of `fd` at `offset`, or tells that the file ended before.
bool readExactlyAt(int fd, const std::string& path, uint8_t* into, size_t want, int64_t offset,
                   bool& complete, std::string& err) {
  size_t got = 0;
  if (!readFullAt(fd, path, into, want, offset, got, err)) return false;
  complete = got == want;
  return true;
}

// Whether a read of one byte at `offset`, where the file should end, finds one.
bool goesOnAt(int fd, const std::string& path, int64_t offset, uint8_t* scratch) {
  size_t got = 0;
  std::string err;
  return !readFullAt(fd, path, scratch, 1, offset, got, err) || got != 0;
}

// Compares the contents of the open file `fd` (at `path`, in state `self` when opened) with
// those of the file at `otherPath`, reading both with offsets. The other file must be a
// regular file of the same size, not this very file (a hard link of it, or itself met by
// another command, proves nothing), and still in state `expected` where that is given. Both
// are read to exactly their size and one byte more is asked for; each must be in the state
// in which it was opened once read, so that a file that grows, shrinks or is written during
// the comparison is never taken for equal. Sets `otherId` to the other file's state as it
// was read. A read failure of `fd` sets `err` to its system error text. Adds the bytes read
// from `fd` to the progress counters as hashing would.
Comparison compareWithTwin(int fd, const std::string& path, const FileIdentity& self,
                           const std::string& otherPath, const FileIdentity* expected, Stats& stats,
                           HashScratch& scratch, FileIdentity& otherId, std::string& err) {
  int other = -1;
  FileInfo otherInfo;
  std::string otherErr;
  if (!openNoFollowNonBlocking(otherPath, other, otherInfo, otherErr)) {
    return Comparison::twinUnavailable;
  }
  const ScopedFd closer(other);
  otherId = FileIdentity::of(otherInfo);
  if (!otherInfo.isRegular() || otherInfo.size != self.size || otherId.sameFile(self)) {
    return Comparison::twinUnavailable;
  }
  if (expected != nullptr && !(otherId == *expected)) return Comparison::twinUnavailable;
  constexpr size_t half = hashChunkSize / 2;
  uint8_t* mine = scratch.buffer();
  uint8_t* theirs = scratch.buffer() + half;
  std::shared_ptr<const std::string> shownName;
  const int64_t size = self.size;
  for (int64_t offset = 0; offset < size;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(half, size - offset));
    bool whole = false, otherWhole = false;
    if (!readExactlyAt(fd, path, mine, want, offset, whole, err)) return Comparison::readFailed;
    if (!whole) return Comparison::changed;
    if (!readExactlyAt(other, otherPath, theirs, want, offset, otherWhole, otherErr) ||
        !otherWhole) {
      return Comparison::twinUnavailable;
    }
    stats.thisRunBytes.fetch_add(static_cast<int64_t>(want), std::memory_order_relaxed);
    scratch.bytesRead += static_cast<int64_t>(want);
    if (shownName == nullptr) shownName = std::make_shared<const std::string>(path);
    stats.lastFile.store(shownName);
    if (std::memcmp(mine, theirs, want) != 0) return Comparison::different;
    offset += static_cast<int64_t>(want);
  }
  // A size of 0 is no proof of emptiness (files of the proc file system report it), and a
  // file may have grown since its status was taken: the byte after the end must not exist.
  if (goesOnAt(fd, path, size, mine)) return Comparison::changed;
  if (goesOnAt(other, otherPath, size, theirs)) return Comparison::twinUnavailable;
  FileInfo now;
  if (!statFd(fd, path, now, otherErr) || !(FileIdentity::of(now) == self)) {
    return Comparison::changed;
  }
  if (!statFd(other, otherPath, now, otherErr) || !(FileIdentity::of(now) == otherId)) {
    return Comparison::twinUnavailable;
  }
  return Comparison::equal;
}

}  // namespace

ContentDigest::ContentDigest() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    throw std::bad_alloc();
  }
}

ContentDigest::~ContentDigest() { EVP_MD_CTX_free(context_); }

void ContentDigest::add(const void* data, size_t size) { EVP_DigestUpdate(context_, data, size); }

Digest ContentDigest::finish() {
  Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_, digest.data(), &size);
  return digest;
}

HashScratch::HashScratch()
    : buffer_(new uint8_t[hashChunkSize]),  // not zeroed: pages are touched only when read
      context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) throw std::bad_alloc();
}

HashScratch::~HashScratch() { EVP_MD_CTX_free(context_); }

bool hashFile(const std::string& path, Stats& stats, HashScratch& scratch, Digest& digest,
              std::string& err) {
  FileIdentity readAs;
  return hashFileAt(currentDirectoryFd, path.c_str(), path, stats, scratch, nullptr, digest, readAs,
                    err) == HashOutcome::hashed;
}

HashOutcome hashFileAt(int dirFd, const char* name, const std::string& path, Stats& stats,
                       HashScratch& scratch, const SizeCensus* census, Digest& digest,
                       FileIdentity& readAs, std::string& err, const FileIdentity* seenAs,
                       const uint64_t* seenHead, const CachedFile* cached) {
  digest.fill(0);
  // Before any status is taken: see settled.
  const Timestamp lookedAt =
      census != nullptr || cached != nullptr ? wallClockNow() : Timestamp{};  // files cache
  // Never a link, and never a wait: a named pipe put in place of a file after the walk
  // opens at once and is turned away here, and a special file that passes for a regular one
  // fails its first read instead of waiting for data.
  int fd = -1;
  FileInfo info;
  if (!openNoFollowNonBlockingAt(dirFd, name, path, fd, info, err)) {
    err = "Error while opening " + path + ": " + err;
    return HashOutcome::failed;
  }
  const ScopedFd closer(fd);
  if (info.isDirectory()) {
    // What reading it would have said.
    err = "Error while reading " + path + ": " + sysErrorText("read", path, EISDIR);
    return HashOutcome::failed;
  }
  if (!info.isRegular()) {
    err = "Error while opening " + path + ": open " + path + ": not a regular file";
    return HashOutcome::failed;
  }
  readAs = FileIdentity::of(info);
  // Files of one size and head that are not a pair: set, a file hashed whole may
  // become the anchor of its group.
  std::optional<uint64_t> groupHead;
  // The file became its group's anchor by its key: it is read through, but not hashed.
  bool keyOnly = false;
  bool anchorGone = false;  // the group's anchor is no longer as it was hashed
  bool changed = false;     // the file changed while it was compared
  if (census != nullptr) {
    const uint64_t* head =
        seenHead != nullptr && seenAs != nullptr && readAs == *seenAs ? seenHead : nullptr;
    OpenedPlan plan = planOpened(*census, info.size, path, head);
    uint64_t readHead = 0;
    if (plan.step == OpenedPlan::readHead) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(info.size, headSize));
      size_t got = 0;
      if (!readFullAt(fd, path, scratch.buffer(), want, 0, got, err)) {
        err = "Error while reading " + path + ": " + err;
        return HashOutcome::failed;
      }
      readHead = headHash(scratch.buffer(), got);
      head = &readHead;
      plan = planOpened(*census, info.size, path, head);
    }
    switch (plan.step) {
      case OpenedPlan::leave:
        return HashOutcome::noTwin;
      case OpenedPlan::compare: {
        FileIdentity otherId;
        const Comparison found =
            compareWithTwin(fd, path, readAs, plan.other, nullptr, stats, scratch, otherId, err);
        if (found == Comparison::equal || found == Comparison::different) {
          stats.thisRunFiles.fetch_add(1, std::memory_order_relaxed);
          leaveVerdict(*census, otherId, found == Comparison::equal, plan.key, lookedAt);
        }
        switch (found) {
          case Comparison::equal:
            digest = plan.key;
            return HashOutcome::hashed;
          case Comparison::different:
            return HashOutcome::noTwin;
          case Comparison::readFailed:
            err = "Error while reading " + path + ": " + err;
            return HashOutcome::failed;
          case Comparison::changed:
            changed = true;
            break;
          case Comparison::twinUnavailable:
            break;  // hashed below, from the start: the comparison read with offsets
        }
        break;
      }
      case OpenedPlan::anchor: {
        groupHead = *head;
        const auto anchor = census->anchor(*head, path, readAs, settled(readAs, lookedAt), keyOnly);
        if (!anchor) break;
        if (anchor->id.sameFile(readAs)) {
          // The anchor is this very file, met again: its digest stands while the file is in
          // the state in which it was read.
          if (anchor->id == readAs) {
            stats.thisRunFiles.fetch_add(1, std::memory_order_relaxed);
            digest = anchor->digest;
            return HashOutcome::hashed;
          }
          anchorGone = true;
          break;
        }
        // Equal bytes to the group's anchor, still as it was read: the same digest.
        FileIdentity seen;
        switch (compareWithTwin(fd, path, readAs, anchor->path, &anchor->id, stats, scratch, seen,
                                err)) {
          case Comparison::equal:
            stats.thisRunFiles.fetch_add(1, std::memory_order_relaxed);
            digest = anchor->digest;
            return HashOutcome::hashed;
          case Comparison::readFailed:
            err = "Error while reading " + path + ": " + err;
            return HashOutcome::failed;
          case Comparison::different:
            break;  // hashed below
          case Comparison::changed:
            changed = true;
            break;
          case Comparison::twinUnavailable:
            anchorGone = true;
            break;
        }
        break;
      }
      case OpenedPlan::readHead:
      case OpenedPlan::hash:
        break;
    }
  }
  // A file that changed while it was compared is hashed as it is now.
  if (changed) {
    if (!statFd(fd, path, info, err)) {
      err = "Error while reading " + path + ": " + err;
      return HashOutcome::failed;
    }
    readAs = FileIdentity::of(info);
  }

  // Files cache: a digest kept for exactly this status of this path stands for the bytes.
  if (cached != nullptr && !keyOnly && cached->session->find(cached->absPath, info, fd, digest)) {
    stats.thisRunFiles.fetch_add(1, std::memory_order_relaxed);
    return HashOutcome::hashed;
  }
  EVP_MD_CTX* ctx = scratch.context();
  if (!keyOnly && EVP_DigestInit_ex(ctx, sha256(), nullptr) != 1) throw std::bad_alloc();
  // One shared name per file, made at its first chunk: an empty file leaves lastFile alone.
  std::shared_ptr<const std::string> shownName;
  int64_t total = 0;
  for (;;) {
    size_t got = 0;
    if (!readSome(fd, path, scratch.buffer(), hashChunkSize, got, err)) {
      err = "Error while reading " + path + ": " + err;
      return HashOutcome::failed;
    }
    if (got == 0) break;
    total += static_cast<int64_t>(got);
    // Only a file longer than one chunk gains from read-ahead; small ones skip the call.
    if (shownName == nullptr && got == hashChunkSize) adviseSequential(fd);
    stats.thisRunBytes.fetch_add(static_cast<int64_t>(got), std::memory_order_relaxed);
    scratch.bytesRead += static_cast<int64_t>(got);
    if (shownName == nullptr) shownName = std::make_shared<const std::string>(path);
    stats.lastFile.store(shownName);
    if (!keyOnly) EVP_DigestUpdate(ctx, scratch.buffer(), got);
    // A read that came short exactly where the file's status puts its end has met the end:
    // no further read is spent to be told so.
    if (got < hashChunkSize && total == info.size) break;
  }
  stats.thisRunFiles.fetch_add(1, std::memory_order_relaxed);
  if (keyOnly) {
    digest = census->pairKey(info.size, *groupHead);
    return HashOutcome::hashed;
  }
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &size);
  // Files cache: only a file that had settled can be told apart from its next change.
  if (cached != nullptr && settled(readAs, lookedAt) && total == info.size) {
    cached->session->record(cached->absPath, info, fd, digest);
  }
  if (groupHead && settled(readAs, lookedAt) && total == info.size) {
    census->hashed(*groupHead, path, readAs, digest, anchorGone);
  }
  return HashOutcome::hashed;
}
