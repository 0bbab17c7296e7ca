#pragma once
// The records that travel through a directory command, the seen table and the
// settings snapshot that every work command receives at launch.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sys/at.h"
#include "sys/sys.h"
#include "sys/timestamp.h"

namespace re2 {
class RE2;
}
class DigestCache;
class Catalog;
class CommandLog;
class ReportFile;

// SHA-256 digest of a file's whole contents, or a key that stands for the bytes of files
// compared byte by byte and found equal (see SizeCensus::pairKey). Two files of one run that
// were read have the same content exactly when their digests are equal.
using Digest = std::array<uint8_t, 32>;

// A digest's own first bytes are as good a hash as any.
struct DigestHash {
  size_t operator()(const Digest& d) const noexcept {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// One version of one file: its device, inode, size and change time. The system sets a file's
// change time on every write and on every change of its mode, owner, links or name, so a
// file found in the same version has the contents and the permissions it had when it was
// last looked at.
struct FileVersion {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  Timestamp changeTime;
  bool operator==(const FileVersion&) const = default;
  auto operator<=>(const FileVersion&) const = default;
  static FileVersion of(const FileInfo& info) {
    return {info.device, info.inode, info.size, info.changeTime};
  }
  // Whether `other` is the same file, in whatever version.
  bool sameFile(const FileVersion& other) const {
    return device == other.device && inode == other.inode;
  }
};

// One file as a walk found it or as a state file listed it. Paths are byte strings.
struct File {
  std::string path;  // as the walk formed it (relative if its root is), or as stored
  // What stands for its bytes: their SHA-256 digest, or a key that stands for them within
  // this run (see SizeCensus::pairKey). All zero until resolved.
  Digest key{};
  Timestamp modTime;  // the file's own (not followed) modification time; epoch when loaded
  uint32_t mode = 0;  // its permission bits as the walk found them; 0 when loaded
  // The version in which the bytes that `key` stands for were read or found unchanged: a
  // move of the file needs it still in that version. Unset (size -1) when loaded.
  FileVersion readAs{0, 0, -1, {}};
};

// A file with the root under which the walk found it. `root` is empty exactly for entries
// loaded from a state file.
struct FileAndDir {
  File file;
  std::string root;
};

// The seen table, the run's one file per content seen so far, and the local tables of
// directory commands, each file per content that the command itself found.
using SeenTable = std::unordered_map<Digest, FileAndDir, DigestHash>;

// The progress counters of the whole run. One instance, shared by reference.
struct Stats {
  // Added to by hashing workers without the lock; taken by the progress reporter with an
  // atomic exchange while it holds `mutex`.
  std::atomic<int64_t> thisRunBytes{0};
  std::atomic<int64_t> thisRunFiles{0};
  // Guarded by `mutex`; written by the progress reporter only.
  int64_t totalBytes = 0;
  int64_t totalFiles = 0;
  // The file that hashing read last; null until the first chunk of the run. Replaced as a
  // whole by hashing workers, without `mutex`.
  std::atomic<std::shared_ptr<const std::string>> lastFile;
  // Set by a restore or a check that found something missing or damaged: the run then ends
  // with status 2 once everything else is done.
  std::atomic<bool> incomplete{false};
  // Set by the setting quiet: the progress line is no longer printed.
  std::atomic<bool> quiet{false};
  // The Stats lock: held by the progress reporter for one report and by the interactive
  // choice for a whole dialogue. Taken before the console lock, never with the seen lock.
  std::mutex mutex;
};

// Looks `digest` up in `seen`, holding the read side of `seenLock` for the look-up only.
std::optional<FileAndDir> lookUp(const SeenTable& seen, std::shared_mutex& seenLock,
                                 const Digest& digest);

// Adds every entry of `incoming` whose digest `seen` does not hold yet; entries already in
// the seen table stay as they are. Holds the write side of `seenLock` for the whole merge.
void mergeInto(SeenTable& seen, std::shared_mutex& seenLock, SeenTable&& incoming);

// The keep policy of scancleanup: which of two copies of one content that it meets stays.
enum class KeepPolicy : uint8_t { shallowest, deepest, ask };

// The settings in force when a work command was launched. Expressions and times are never
// changed after they are made, so a snapshot can share them.
struct Settings {
  KeepPolicy keepPolicy = KeepPolicy::deepest;
  int threads = 2;
  bool dryRun = false;
  bool nonstop = false;
  std::shared_ptr<const re2::RE2> include;
  std::shared_ptr<const re2::RE2> exclude;
  std::optional<Timestamp> onlyBefore;
  std::optional<Timestamp> onlyAfter;
  std::shared_ptr<DigestCache> cache;  // the files cache, or none
  std::shared_ptr<Catalog> catalog;    // the backup catalog, or none
  // Which run a restore takes: the run named, or the last finished one before asOf.
  std::optional<Timestamp> asOf;
  std::optional<int64_t> fromRun;
  bool quiet = false;                  // no line per file (moves, copies, removed directories)
  bool summary = false;                // a summary line after each directory command
  std::shared_ptr<ReportFile> report;  // the report file, or none
  // The launched command's own log (its counts and events); set at launch, null before.
  std::shared_ptr<CommandLog> log;
};

// What the moves of one command left of the files they moved, by device and inode: the
// version the file was confirmed in just before its move, and the version the move left it
// in. A move sets the file's change time, and so that of its other hard links, which are
// then still taken for unchanged in the version the move left.
struct MovedVersion {
  FileVersion before;
  FileVersion after;
};
using MovedVersions = std::map<std::pair<uint64_t, uint64_t>, MovedVersion>;
