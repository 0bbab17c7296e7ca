#pragma once
// The backup catalog: what every copy command run with `catalog FILE` saw and where it put
// the bytes, kept in an SQLite database so that a tree can be given back as it was on any
// night, a file's versions listed, and the copies checked.
//
// The database holds four tables:
//
//   runs(id INTEGER PRIMARY KEY, started_ns, ended_ns, finished, target BLOB, pid, boot BLOB,
//        tidied)
//   roots(id INTEGER PRIMARY KEY, path BLOB UNIQUE)
//   run_roots(run, root)                                               WITHOUT ROWID
//   versions(id INTEGER PRIMARY KEY, root, path BLOB, directory, digest BLOB, size, mode,
//            mtime_ns, first_run, last_run)
//   copies(digest BLOB, path BLOB, run, damage, checked_ns)            WITHOUT ROWID
//
// A run is one copy command: its start and end (nanoseconds since 1970; ended_ns is NULL
// and finished 0 until it ends normally), its target folder and its source roots (absolute
// and clean). A run that never ended was interrupted, or is still going on: its process
// (pid, in the boot with the kernel's id `boot`) tells which. Once a later run has tidied
// up after an interrupted one, `tidied` is 1.
//
// The tree is kept as versions: one row for each state in which a path below a root was
// seen (a regular file's digest, size, mode and modification time; a directory's mode and
// modification time), valid from the run that first saw it (first_run) up to and including
// last_run, NULL while it is still current. A version is part of run R exactly when R is a
// run over its root and first_run <= R <= last_run. A run that finds a path in another
// state closes the old version at R - 1 and opens a new one; a run that ends normally closes
// the versions of its roots that it did not meet. A run over an unchanged tree adds its own
// row and nothing else. Paths below a root are kept without a leading "/"; the root itself
// is "".
//
// Each copy row says that the file at `path` holds the bytes of `digest`: a copy written
// by a run, or a target found holding them. Paths below the catalog's own folder are kept
// relative to it, so that the drive can be mounted elsewhere; others are absolute. A check
// that finds the copy missing or holding other bytes sets `damage` (1 missing, 2 damaged,
// 0 intact as far as known) and checked_ns. A run that copies such a content again drops
// its missing and damaged copies.
//
// Every change is one transaction in the rollback journal: a kill leaves the state of the
// last commit. The file carries the application id 0x54775463 ("TwTc") and the schema
// version 1.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/records.h"

struct sqlite3;

// How a copy was last found.
enum class CopyDamage { intact = 0, missing = 1, damaged = 2 };

// One state of one path below a root.
struct VersionEntry {
  bool directory = false;
  Digest digest{};  // files only
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits with set-user-ID, set-group-ID and sticky
  Timestamp modTime;
  bool operator==(const VersionEntry&) const = default;
};

// A version as stored, with the runs that saw it.
struct VersionRow {
  std::string root;  // absolute
  std::string path;  // below the root; "" for the root itself
  VersionEntry entry;
  int64_t firstRun = 0;
  std::optional<int64_t> lastRun;  // none: still current
};

struct RunRow {
  int64_t id = 0;
  Timestamp started;
  std::optional<Timestamp> ended;
  bool finished = false;
  std::string target;  // as stored: relative to the catalog's folder where below it
  std::vector<std::string> roots;
  int64_t pid = 0;
  std::string boot;
  bool tidied = false;
};

struct CopyRow {
  Digest digest{};
  std::string path;  // as stored
  int64_t run = 0;
  CopyDamage damage = CopyDamage::intact;
};

// The catalog's folder's form of `absPath`: relative to `folder` (absolute, clean) where it
// lies below it, else `absPath` itself.
std::string storedPathOf(const std::string& folder, const std::string& absPath);
// The absolute path that the stored path `stored` names for a catalog in `folder`.
std::string absolutePathOf(const std::string& folder, const std::string& stored);

// Whether `path` (absolute and clean) can be a catalog, found without creating or changing
// anything: it must be the user's own, in a folder no one else may write (see
// engine/private_store.h); an existing file must be a regular file that only its owner may
// read or write,
// and be empty or an SQLite database with this program's application id; where nothing
// exists, the folder it would go in must. On failure `err` says why, in the words that
// follow "Cannot use the catalog " + path + ": ".
bool checkCatalog(const std::string& path, std::string& err);

class Catalog {
 public:
  // Opens the catalog at `path` (absolute and clean), creating it with mode 0600 and its
  // tables where nothing exists and `create` is true. With `create` false and nothing
  // there, it holds nothing and every write fails. Null with `err` set (the words after
  // "Cannot use the catalog " + path + ": ") on failure.
  static std::shared_ptr<Catalog> open(const std::string& path, bool create, std::string& err);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  const std::string& path() const { return path_; }
  // The folder that holds the catalog, against which stored paths are relative.
  const std::string& folder() const { return folder_; }

  // Records the start of a run over `absRoots` into `absTarget`, and sets `run` to its id.
  bool beginRun(const std::vector<std::string>& absRoots, const std::string& absTarget,
                Timestamp started, int64_t& run, std::string& err);
  // Calls `each` with the path, id and state of every version still current below
  // `absRoot`, in no particular order.
  using EachCurrent =
      std::function<void(std::string_view path, int64_t version, const VersionEntry& entry)>;
  bool currentVersions(const std::string& absRoot, const EachCurrent& each, std::string& err);

  // One change that a run makes: a path met in another state than its current version
  // (`closeVersion`, or 0 when it had none) gets `entry` as its new version.
  struct Change {
    std::string root;  // absolute
    std::string path;
    VersionEntry entry;
    int64_t closeVersion = 0;
  };
  // In one transaction: writes `changes` and `copies` (absolute paths) for `run`.
  bool write(int64_t run, const std::vector<Change>& changes,
             const std::vector<std::pair<Digest, std::string>>& copies, std::string& err);
  // In one transaction: closes `unmet` (version ids) at run - 1 and marks `run` finished at
  // `ended`.
  bool finishRun(int64_t run, const std::vector<int64_t>& unmet, Timestamp ended,
                 std::string& err);

  // The digests that have a copy not found missing or damaged, sorted.
  bool intactDigests(std::vector<Digest>& out, std::string& err);
  // Every run, oldest first.
  bool runs(std::vector<RunRow>& out, std::string& err);
  // The versions of run `run` below `absRoot` at `below` ("" for the whole root): the path
  // itself and everything under it.
  bool treeOf(int64_t run, const std::string& absRoot, const std::string& below,
              std::vector<VersionRow>& out, std::string& err);
  // Every version of every path under `below` of `absRoot`, by path, oldest first.
  bool versionsOf(const std::string& absRoot, const std::string& below,
                  std::vector<VersionRow>& out, std::string& err);
  // The copies of `digest`: intact ones first, the newest run first.
  bool copiesOf(const Digest& digest, std::vector<CopyRow>& out, std::string& err);
  // Every copy, by digest.
  bool allCopies(std::vector<CopyRow>& out, std::string& err);
  // Notes that a later run tidied up after the interrupted run `run`.
  bool markTidied(int64_t run, std::string& err);
  // Records what a check found of the copy `stored` of `digest`.
  bool markCopy(const Digest& digest, const std::string& stored, CopyDamage damage,
                Timestamp checked, std::string& err);

 private:
  Catalog(std::string path, std::string folder)
      : path_(std::move(path)), folder_(std::move(folder)) {}
  bool rootId(const std::string& absRoot, bool create, int64_t& id, std::string& err);
  // The number of roots that the catalog holds. REQUIRES: dbLock_ is held.
  bool rootCount(int64_t& count, std::string& err);
  bool transaction(const std::function<bool()>& body, std::string& err);

  const std::string path_;
  const std::string folder_;
  // dbLock guards db_ and every statement run on it.
  std::mutex dbLock_;
  sqlite3* db_ = nullptr;
};
