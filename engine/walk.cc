#include "engine/walk.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "app/console.h"
#include "engine/hash_file.h"
#include "engine/paths.h"
#include "engine/queue.h"
#include "engine/size_census.h"
#include "engine/wait_group.h"
#include "sys/first_bytes.h"
#include "sys/sys.h"

namespace {

// Files travel between the tasks in batches, so that a hand-over (and the wake-up of a
// waiting task) is paid once per batch rather than once per file. At most
// queueBatches * batchSize files wait in each queue. A batch also ends once its files hold
// batchBytes, so that large files still spread over all the workers. The count, which only
// reads first bytes, takes batches of countBatchSize files: one call to the ring each.
constexpr size_t batchSize = 32;
constexpr size_t countBatchSize = 64;
constexpr int64_t batchBytes = int64_t{1} << 20;
constexpr size_t queueBatches = 31;

// Paths at least this long cannot be named to the system; an entry with such a path is
// looked up by its path all the same, so that it fails as it always has.
constexpr size_t pathLimit = 4096;

// An open directory of the walk, shared by the files found in it until each is hashed:
// a worker opens a file relative to it instead of resolving the whole path again.
struct DirHandle {
  explicit DirHandle(int f) : fd(f) {}
  ~DirHandle() { closeFd(fd); }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  const int fd;
};

// Files of one directory (or roots that are files, with no directory), in walk order, all
// under one root. Each file gets its root only once it is delivered: most are not.
struct Batch {
  std::shared_ptr<const DirHandle> dir;  // null: open each file by its path
  std::string root;
  std::vector<FileAndDir> files;  // `dir` of each still empty
  std::vector<FileIdentity> ids;  // each file's status as the walk found it
};

// What the tasks of one fileWalker call share. Every task holds a reference to it, so a task
// left running after its caller has gone (a fatal error in onFile) never touches freed
// memory; the process ends soon after in that case.
struct Channels {
  Channels(const Settings& s, std::shared_ptr<const SizeCensus> c)
      : settings(s), census(std::move(c)) {}
  const Settings settings;
  const std::shared_ptr<const SizeCensus> census;  // null: hash every file
  BoundedQueue<Batch> toProcess{queueBatches};                      // walker to workers
  BoundedQueue<std::vector<FileAndDir>> results{queueBatches};      // workers to the caller
  WaitGroup workers;  // workers that have not ended
};

// Starts `body` in a new task and adds it to `tasks`. An exception escaping `body` is a
// fatal error. Fatal error if the system cannot start the task.
void launch(std::vector<std::thread>& tasks, std::function<void()> body) {
  std::thread task;
  try {
    task = std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        handlePanic();
      }
    });
  } catch (const std::system_error& e) {
    panic(std::string("Cannot start a task: ") + e.what());
  }
  try {
    tasks.push_back(std::move(task));
  } catch (...) {
    task.detach();
    throw;
  }
}

// Starts `count` tasks running `body`, each counted in `running` until its body returns.
// `body` keeps alive what holds `running`.
void launchCounted(std::vector<std::thread>& tasks, int count, WaitGroup& running,
                   const std::function<void()>& body) {
  for (int i = 0; i < count; ++i) {
    running.add();
    try {
      launch(tasks, [body, &running] {
        body();
        running.done();
      });
    } catch (...) {
      running.done();
      throw;
    }
  }
}

// The last element of `path`, which names the entry within its directory.
const char* lastElement(const std::string& path) {
  const size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// Files no longer than this are compared with their twins through the ring (see comparePairs).
constexpr int64_t ringPairLimit = 16 * 1024;

// The file that file i of `batch` is to be compared with, where both can be read through
// the ring.
struct RingTwin {
  const std::string* path = nullptr;  // the other of a pair, or the group's anchor.path
  const FileIdentity* state = nullptr;  // the other's settled state at the count, if known
  std::optional<SizeCensus::Anchor> anchor;
  Digest key;  // what file i gets when equal: the pair's key, or the anchor's digest
};

// Where the count pairs file i of `batch` with exactly one other file, or its size and first
// bytes with more than two files that already have an anchor, and both can be read through
// the ring, sets `twin` and returns true. False for any other file, among them one whose
// size or first bytes are unique, so that it is still opened and a failure reported.
bool ringTwin(const SizeCensus& census, const Batch& batch, size_t i, const Foresight& seen,
              RingTwin& twin) {
  const std::string& path = batch.files[i].file.path;
  const int64_t size = batch.ids[i].size;
  if (batch.dir == nullptr || path.size() >= pathLimit || size <= 0 || size > ringPairLimit) {
    return false;
  }
  const SizeCensus::Outlook bySize = census.outlook(size, path);
  twin.path = bySize.partner;
  twin.state = bySize.partnerState;
  twin.anchor.reset();
  if (twin.path != nullptr) {
    twin.key = census.pairKey(size);
  } else if (bySize.splitByHead && seen.kind == Foresight::firstBytes) {
    const SizeCensus::Outlook byHead = census.outlook(size, seen.head, path);
    twin.path = byHead.partner;
    twin.state = byHead.partnerState;
    twin.key = census.pairKey(size, seen.head);
    if (twin.path == nullptr && !byHead.unique) {
      twin.anchor = census.anchorOf(size, seen.head);
      if (twin.anchor) {
        twin.path = &twin.anchor->path;
        twin.key = twin.anchor->digest;
      }
    }
  }
  return twin.path != nullptr && twin.path->size() < pathLimit;
}

// What comparePairs found for one file of a batch.
struct PairOutcome {
  enum Kind : uint8_t { none, equal, different } kind = none;
  Digest key;  // what the file gets, where equal
};

// Compares each file of `batch` that ringTwin finds a twin for with that twin, byte by byte,
// both read through `ring` in one call: a pair of small files costs that call's share, and a
// status query of the twin only where the count did not read it settled, instead of eight
// system calls. Files filtered out (`wanted` false) or already decided by the count's
// foresight `seen` are left alone. A file is decided only where both reads went through and
// each gave exactly the size that the walk, and the count or a status query just before the
// read, had found for them: one byte more is asked for, so that a file that grew, or
// anything but a regular file, does not pass. An anchor must still be in the state in which
// it was read, and a file that differs from its group's anchor is left to be hashed. Every
// file left (PairOutcome::none) is opened on its own, which reports a failure and compares
// or hashes as it always has. True if a verdict was left for another file.
bool comparePairs(Channels& ch, Stats& stats, const Batch& batch, const std::vector<bool>& wanted,
                  const std::vector<Foresight>& seen, FirstBytesReader& ring,
                  std::vector<PairOutcome>& outcome) {
  constexpr size_t most = FirstBytesReader::maxFiles / 2;
  std::array<size_t, most> which{};
  std::array<RingTwin, most> twins;
  std::array<FileIdentity, most> others;
  std::array<int, 2 * most> dirFds{};
  std::array<const char*, 2 * most> names{};
  std::array<size_t, 2 * most> wants{};
  std::array<ssize_t, 2 * most> got{};
  // Before any status of the other files is taken: see settled.
  const Timestamp lookedAt = wallClockNow();
  size_t n = 0;
  for (size_t i = 0; i < batch.files.size() && n < most; ++i) {
    if (!wanted[i] || seen[i].kind == Foresight::twin || seen[i].kind == Foresight::noTwin) {
      continue;
    }
    RingTwin& twin = twins[n];
    if (!ringTwin(*ch.census, batch, i, seen[i], twin)) continue;
    // The other one of a pair met earlier in this batch: its verdict is taken instead.
    bool pairedHere = false;
    for (size_t k = 0; k < n && !pairedHere; ++k) {
      pairedHere = !twins[k].anchor && *twins[k].path == batch.files[i].file.path;
    }
    if (pairedHere) continue;
    if (twin.state != nullptr) {
      // The verdict is left for the other file's own visit in the state in which the count
      // read it: a visit that finds it so finds it unchanged since, bytes included.
      others[n] = *twin.state;
    } else {
      FileInfo info;
      std::string err;
      if (!lstatPath(*twin.path, info, err) || !info.isRegular()) continue;
      others[n] = FileIdentity::of(info);
      if (twin.anchor && !(others[n] == twin.anchor->id)) continue;
    }
    if (others[n].size != batch.ids[i].size) continue;
    const auto size = static_cast<size_t>(batch.ids[i].size);
    which[n] = i;
    dirFds[2 * n] = batch.dir->fd;
    names[2 * n] = lastElement(batch.files[i].file.path);
    dirFds[2 * n + 1] = currentDirectoryFd;
    names[2 * n + 1] = twin.path->c_str();
    wants[2 * n] = wants[2 * n + 1] = size + 1;
    ++n;
  }
  if (n == 0) return false;
  if (!ring.read(std::span(dirFds.data(), 2 * n), std::span(names.data(), 2 * n),
                 std::span(wants.data(), 2 * n), std::span(got.data(), 2 * n))) {
    return false;
  }
  bool gave = false;
  const std::string* last = nullptr;  // the last file compared, for the progress line
  for (size_t k = 0; k < n; ++k) {
    const size_t i = which[k];
    const auto size = static_cast<ssize_t>(batch.ids[i].size);
    if (got[2 * k] != size || got[2 * k + 1] != size) continue;
    last = &batch.files[i].file.path;
    const bool equal = std::memcmp(ring.bytes(2 * k), ring.bytes(2 * k + 1), size) == 0;
    if (twins[k].anchor && !equal) continue;
    outcome[i] = {equal ? PairOutcome::equal : PairOutcome::different, twins[k].key};
    // Counted as the comparison of hashFileAt counts it.
    stats.thisRunBytes.fetch_add(size, std::memory_order_relaxed);
    stats.thisRunFiles.fetch_add(1, std::memory_order_relaxed);
    // The other file's own visit needs no reading while it stays as it was read.
    if (!twins[k].anchor && settled(others[k], lookedAt)) {
      ch.census->compared(others[k], equal, twins[k].key);
      gave = true;
    }
  }
  if (last != nullptr) stats.lastFile.store(std::make_shared<const std::string>(*last));
  return gave;
}

// The body of one hashing worker.
void fileProcessor(Channels& ch, Stats& stats) {
  HashScratch scratch;
  std::unique_ptr<FirstBytesReader> ring;
  if (ch.census != nullptr) {
    ring = std::make_unique<FirstBytesReader>(ringPairLimit + 1);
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
      if (wanted[i] && ch.census != nullptr) seen[i] = ch.census->foresee(batch->ids[i]);
    }
    // Whether a comparison of this batch may have left a later file of it its verdict since
    // that file was looked up.
    bool compared = ring != nullptr && ring->available() &&
                    comparePairs(ch, stats, *batch, wanted, seen, *ring, outcome);
    std::vector<FileAndDir> hashed;
    hashed.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (!wanted[i]) continue;
      FileAndDir& item = batch->files[i];
      if (outcome[i].kind == PairOutcome::different) continue;
      if (outcome[i].kind == PairOutcome::equal) {
        item.file.hash = outcome[i].key;
        item.dir = batch->root;
        hashed.push_back(std::move(item));
        continue;
      }
      Foresight& look = seen[i];
      if (compared && look.pairVerdict) look = ch.census->foresee(batch->ids[i]);
      if (look.kind == Foresight::noTwin) continue;
      if (look.kind == Foresight::twin) {
        // Counted as the comparison that found it.
        stats.thisRunBytes.fetch_add(batch->ids[i].size, std::memory_order_relaxed);
        stats.thisRunFiles.fetch_add(1, std::memory_order_relaxed);
        item.file.hash = look.key;
        item.dir = batch->root;
        hashed.push_back(std::move(item));
        continue;
      }
      const std::string& path = item.file.path;
      const bool relative = batch->dir != nullptr && path.size() < pathLimit;
      const int dirFd = relative ? batch->dir->fd : currentDirectoryFd;
      const char* name = relative ? lastElement(path) : path.c_str();
      std::string err;
      const uint64_t* head = look.kind == Foresight::firstBytes ? &look.head : nullptr;
      switch (hashFileAt(dirFd, name, path, stats, scratch, ch.census.get(), item.file.hash, err,
                         head != nullptr ? &batch->ids[i] : nullptr, head)) {
        case HashOutcome::hashed:
          item.dir = batch->root;
          hashed.push_back(std::move(item));
          break;
        case HashOutcome::failed:
          mPrint(err);
          break;
        case HashOutcome::noTwin:
          break;
      }
      compared = true;  // it may have been compared with its pair
    }
    batch->dir.reset();  // the directory closes once no file of it waits any more
    if (!hashed.empty()) ch.results.push(std::move(hashed));
  }
}

// Closes `queue` once every task counted in `counter` has ended.
template <typename T>
void chanCloser(WaitGroup& counter, BoundedQueue<T>& queue) {
  counter.wait();
  queue.close();
}

// `dir` + "/" + `name` for a clean `dir` and a name from a directory listing, which is
// what joinPath gives, without its general cleaning.
std::string childPath(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (dir == "/") return "/" + name;
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  out += '/';
  out += name;
  return out;
}

// Where the walk puts what it finds.
class Sink {
 public:
  virtual ~Sink() = default;
  // A regular file; `dir` is the open directory it was found in, or null.
  virtual void file(const std::shared_ptr<const DirHandle>& dir, std::string path,
                    const FileInfo& info) = 0;
  // Everything found so far goes on before the walk descends or ends, so that with one
  // worker the files keep the walk's order.
  virtual void flush() = 0;
  // A failure of the walk: the system error text.
  virtual void failure(const std::string& err) = 0;
};

// Hands the files to the hashing workers in batches and reports failures.
class HashingSink : public Sink {
 public:
  HashingSink(BoundedQueue<Batch>& out, size_t most, bool quiet = false)
      : out_(out), most_(most), quiet_(quiet) {}
  void file(const std::shared_ptr<const DirHandle>& dir, std::string path, const FileInfo& info,
            const std::string& root) {
    if (!batch_.files.empty() && batch_.dir != dir) flush();
    if (batch_.files.empty()) {
      batch_.dir = dir;
      batch_.root = root;
      batch_.files.reserve(most_);
      batch_.ids.reserve(most_);
    }
    FileAndDir& entry = batch_.files.emplace_back();
    entry.file.path = std::move(path);
    entry.file.modTime = info.modTime;
    entry.file.seenAs = FileIdentity::of(info);
    batch_.ids.push_back(FileIdentity::of(info));
    batchBytes_ += std::max<int64_t>(0, info.size);
    if (batch_.files.size() >= most_ || batchBytes_ >= batchBytes) flush();
  }
  void file(const std::shared_ptr<const DirHandle>& dir, std::string path,
            const FileInfo& info) override {
    file(dir, std::move(path), info, *root_);
  }
  void flush() override {
    if (batch_.files.empty()) return;
    out_.push(std::move(batch_));
    batch_ = Batch{};
    batchBytes_ = 0;
  }
  void failure(const std::string& err) override {
    if (!quiet_) mPrint("Error while recursing: " + err);
  }
  void setRoot(const std::string& root) { root_ = &root; }

 private:
  BoundedQueue<Batch>& out_;
  const size_t most_;  // files in a batch
  const bool quiet_;   // failures are left unspoken
  Batch batch_;
  int64_t batchBytes_ = 0;  // the sizes of the files in batch_
  const std::string* root_ = nullptr;
};

// Which directory a path names, whatever its spelling.
struct DirectoryId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const DirectoryId&) const = default;
};

DirectoryId idOf(const FileInfo& info) { return {info.device, info.inode}; }

// The walk of one root.
struct RootWalk {
  Sink& sink;
  std::vector<std::string> earlierBelow;      // absolute forms of earlier roots below this one
  const std::vector<DirectoryId>& walkedIds;  // the directory roots walked before this one
  const std::string* cwd;                     // the working directory, or null if unknown
  // Absolute forms of the directories whose names could not be read and of the entries
  // whose information could not be read: the walk did not reach what lies below them.
  std::vector<std::string>& unlisted;
  std::vector<std::string>& unread;
  // A name that the listing says is a regular file goes to the sink without a status query,
  // with a size of -1: the count learns the size from the open file.
  bool takeListedFiles = false;
};

// `path` (clean) made absolute against the working directory, when it is known.
std::string absoluteForm(const RootWalk& walk, const std::string& path) {
  if (walk.cwd == nullptr || (!path.empty() && path[0] == '/')) return path;
  return joinPath(*walk.cwd, path);
}

// Opens directory `path` again after the walk has been below it. Null, so that its other
// entries are looked up by their paths as before, if it cannot be opened or is no longer the
// directory that was listed.
std::shared_ptr<const DirHandle> reopen(const std::string& path, DirectoryId listed) {
  int fd = -1;
  std::string err;
  if (!openDirectory(path, fd, err)) return nullptr;
  auto handle = std::make_shared<const DirHandle>(fd);
  FileInfo info;
  if (!statFd(fd, path, info, err) || !(idOf(info) == listed)) return nullptr;
  return handle;
}

// Visits directory `path` (clean), whose absolute form `absPath` is needed only when
// earlier roots lie below the root. The directory is listed through a descriptor that stays
// open while its entries are looked at, relative to it, and is closed while the walk is
// below one of its subdirectories.
void visit(RootWalk& walk, const std::string& path, const std::string& absPath) {
  std::vector<std::string> names;
  std::vector<bool> regular;
  std::string err;
  std::shared_ptr<const DirHandle> dir;
  DirectoryId listed;
  {
    int fd = -1;
    FileInfo info;
    bool ok = openDirectory(path, fd, err);
    if (ok) {
      dir = std::make_shared<const DirHandle>(fd);
      ok = statFd(fd, path, info, err) &&
           readDirectoryNamesFd(fd, path, names, err, walk.takeListedFiles ? &regular : nullptr);
      listed = idOf(info);
    }
    if (!ok) {
      walk.sink.failure(err);
      walk.unlisted.push_back(absoluteForm(walk, path));
      return;
    }
  }
  // Each name with whether the listing says it is a regular file.
  std::vector<std::pair<std::string, bool>> entries;
  entries.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    entries.emplace_back(std::move(names[i]), i < regular.size() && regular[i]);
  }
  // std::string compares bytes as unsigned; no name is listed twice.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, listedRegular] : entries) {
    std::string absChild;
    if (!walk.earlierBelow.empty()) {
      absChild = childPath(absPath, name);
      const auto& below = walk.earlierBelow;
      if (std::find(below.begin(), below.end(), absChild) != below.end()) continue;
    }
    std::string child = childPath(path, name);
    FileInfo info;
    if (listedRegular) {
      info.mode = S_IFREG;
      info.size = -1;
      walk.sink.file(dir, std::move(child), info);
      continue;
    }
    const bool found = dir != nullptr && child.size() < pathLimit
                           ? lstatAt(dir->fd, name.c_str(), child, info, err)
                           : lstatPath(child, info, err);
    if (!found) {
      walk.sink.failure(err);
      walk.unread.push_back(absoluteForm(walk, child));
      continue;
    }
    if (info.isDirectory()) {
      // An earlier root reached under another spelling (through a symbolic link in the
      // path given for it) is not entered again either.
      const auto& ids = walk.walkedIds;
      if (!ids.empty() && std::find(ids.begin(), ids.end(), idOf(info)) != ids.end()) continue;
      walk.sink.flush();
      dir.reset();
      visit(walk, child, absChild);
      dir = reopen(path, listed);
    } else if (info.isRegular()) {
      walk.sink.file(dir, std::move(child), info);
    }
  }
}

// Whether every directory strictly between `dir` and `path` (below it) is a real directory,
// so that the walk of `dir` went down to `path` rather than stopping at a symbolic link.
bool reachedByWalking(const std::string& path, const std::string& dir) {
  for (std::string p = parentOf(path); p != dir; p = parentOf(p)) {
    FileInfo info;
    std::string err;
    if (!lstatPath(p, info, err) || !info.isDirectory()) return false;
    if (p == parentOf(p)) return false;
  }
  return true;
}

// Walks the roots in list order into `sink`. `onRoot` is told each root before its walk.
void walkRoots(const std::vector<std::string>& dirs, Sink& sink,
               const std::function<void(const std::string&)>& onRoot,
               bool takeListedFiles = false) {
  // Overlapping roots are recognised on their absolute, clean forms; without a working
  // directory the cleaned texts are compared instead.
  std::string cwd, err;
  const bool haveCwd = currentDirectory(cwd, err);
  std::vector<std::string> earlier;     // absolute forms of the roots met so far
  std::vector<std::string> walkedDirs;  // those of them walked as directories
  std::vector<DirectoryId> walkedIds;   // and which directories they are
  std::vector<std::string> unlisted, unread;
  for (const std::string& root : dirs) {
    const std::string abs =
        haveCwd && (root.empty() || root[0] != '/') ? joinPath(cwd, root) : cleanPath(root);
    if (std::find(earlier.begin(), earlier.end(), abs) != earlier.end()) continue;
    // A root below a directory that an earlier walk could not read, or at or below an entry
    // it could not look at, was never reached: it is walked after all.
    const bool missed =
        std::any_of(unlisted.begin(), unlisted.end(), [&](auto& u) { return isInside(abs, u); }) ||
        std::any_of(unread.begin(), unread.end(),
                    [&](auto& u) { return abs == u || isInside(abs, u); });
    const bool inWalked =
        !missed && std::any_of(walkedDirs.begin(), walkedDirs.end(), [&](auto& w) {
          return isInside(abs, w) && reachedByWalking(abs, w);
        });
    if (inWalked) continue;
    RootWalk walk{sink, {}, walkedIds, haveCwd ? &cwd : nullptr, unlisted, unread, takeListedFiles};
    for (const std::string& e : earlier) {
      if (isInside(e, abs)) walk.earlierBelow.push_back(e);
    }
    earlier.push_back(abs);
    onRoot(root);

    FileInfo info;
    if (!lstatPath(root, info, err)) {
      sink.failure(err);
      continue;
    }
    if (info.isDirectory()) {
      // The same directory as an earlier root, named through a symbolic link.
      if (std::find(walkedIds.begin(), walkedIds.end(), idOf(info)) != walkedIds.end()) continue;
      visit(walk, cleanPath(root), abs);
      walkedDirs.push_back(abs);
      walkedIds.push_back(idOf(info));
    } else if (info.isRegular()) {
      sink.file(nullptr, root, info);
    }
    sink.flush();
  }
}

// The walker task: walks the roots in list order, then closes `out`.
void walkRootsToQueue(const std::vector<std::string>& dirs, BoundedQueue<Batch>& out) {
  HashingSink sink(out, batchSize);
  walkRoots(dirs, sink, [&](const std::string& root) { sink.setRoot(root); });
  sink.flush();
  out.close();
}

// The length of the valid UTF-8 sequence that starts at s[i], or 0 if none does (a stray
// continuation byte, a truncated or overlong sequence, a surrogate, beyond U+10FFFF).
size_t utf8Length(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const auto follows = [&](size_t k, uint8_t lo, uint8_t hi) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  const uint8_t b = at(i);
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return follows(i + 1, 0x80, 0xbf) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    const uint8_t lo = b == 0xe0 ? 0xa0 : 0x80, hi = b == 0xed ? 0x9f : 0xbf;
    return follows(i + 1, lo, hi) && follows(i + 2, 0x80, 0xbf) ? 3 : 0;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    const uint8_t lo = b == 0xf0 ? 0x90 : 0x80, hi = b == 0xf4 ? 0x8f : 0xbf;
    return follows(i + 1, lo, hi) && follows(i + 2, 0x80, 0xbf) && follows(i + 3, 0x80, 0xbf) ? 4
                                                                                              : 0;
  }
  return 0;
}

// The text that the include and exclude expressions search: the path itself when it is
// valid UTF-8; otherwise a copy in `scratch` in which every byte that starts no valid
// sequence stands as U+FFFD. The expressions work on UTF-8 text, where "." and negated
// classes never match a stray byte: a name in another encoding would otherwise fail to
// match "photos/.*" or "[^/]*$", and such a file would be left out without a word.
std::string_view matchText(const std::string& path, std::string& scratch) {
  size_t i = 0;
  while (i < path.size()) {
    const size_t n = utf8Length(path, i);
    if (n == 0) break;
    i += n;
  }
  if (i == path.size()) return path;
  scratch.assign(path, 0, i);
  while (i < path.size()) {
    const size_t n = utf8Length(path, i);
    if (n == 0) {
      scratch += "\xef\xbf\xbd";
      i += 1;
    } else {
      scratch.append(path, i, n);
      i += n;
    }
  }
  return scratch;
}

}  // namespace

bool isInside(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  if (dir == ".") return path != "." && path[0] != '/' && path != ".." && !path.starts_with("../");
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

bool passesFilters(const File& file, const Settings& settings) {
  if (settings.onlyBefore && !(file.modTime < *settings.onlyBefore)) return false;
  if (settings.onlyAfter && file.modTime < *settings.onlyAfter) return false;
  if (!settings.include && !settings.exclude) return true;
  std::string scratch;
  const std::string_view text = matchText(file.path, scratch);
  if (settings.include && !RE2::PartialMatch(text, *settings.include)) return false;
  if (settings.exclude && RE2::PartialMatch(text, *settings.exclude)) return false;
  return true;
}

void fileWalker(const std::vector<std::string>& dirs, const Settings& settings,
                const OnFile& onFile, Stats& stats, std::shared_ptr<const SizeCensus> census) {
  auto ch = std::make_shared<Channels>(settings, std::move(census));
  std::vector<std::thread> tasks;
  try {
    // The interpreter never asks for fewer than one worker; with none the walk would wait
    // forever for room in toProcess.
    launchCounted(tasks, std::max(1, settings.threads), ch->workers,
                  [ch, &stats] { fileProcessor(*ch, stats); });
    launch(tasks, [ch] { chanCloser(ch->workers, ch->results); });
    launch(tasks, [ch, dirs] { walkRootsToQueue(dirs, ch->toProcess); });
    while (std::optional<std::vector<FileAndDir>> batch = ch->results.pop()) {
      for (FileAndDir& item : *batch) onFile(std::move(item));
    }
  } catch (...) {
    // Tasks already started keep what they share alive and end with the process.
    for (std::thread& t : tasks) t.detach();
    throw;
  }
  for (std::thread& t : tasks) t.join();
}

namespace {

// What the count learns of one file.
struct HeadRead {
  std::string path;
  int64_t size = 0;
  bool ok = false;
  uint64_t head = 0;
  FileInfo info;
};

// Reads the first bytes of `r` one call at a time: open, status of the open file, read and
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

// Reads the first bytes of the files of `reads`, all listed in `dir`, through `together`:
// a status query of each, then their opens, reads and closes in one call. Sets done[i] for
// each file read so; any other (a failure, a short read, a long path) is left to be read
// alone, which reports it as it always has. The status is taken just before the open rather
// than of the open file: a file replaced in between lends its first bytes to the status of
// the other, which can only make the count miss a twin, since first bytes only ever decide
// that a file has none, or which files are compared whole.
void readHeadsTogether(std::vector<HeadRead>& reads, const DirHandle& dir,
                       FirstBytesReader& together, std::vector<bool>& done) {
  constexpr size_t most = FirstBytesReader::maxFiles;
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
  // The walker task lists the trees while reader tasks read the first bytes of each file it
  // found, relative to the directory it was listed in; the results come back here.
  struct HeadChannels {
    BoundedQueue<Batch> toRead{queueBatches};
    BoundedQueue<std::vector<HeadRead>> results{queueBatches};
    WaitGroup readers;
  };
  constexpr int readers = 2;
  auto ch = std::make_shared<HeadChannels>();
  std::vector<std::thread> tasks;
  try {
    launchCounted(tasks, readers, ch->readers, [ch] {
      std::vector<uint8_t> buffer(headSize);
      FirstBytesReader together(headSize);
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
    });
    launch(tasks, [ch] { chanCloser(ch->readers, ch->results); });
    launch(tasks, [ch, dirs] {
      HashingSink sink(ch->toRead, countBatchSize, /*quiet=*/true);
      walkRoots(
          dirs, sink, [&](const std::string& root) { sink.setRoot(root); },
          /*takeListedFiles=*/true);
      sink.flush();
      ch->toRead.close();
    });
    while (std::optional<std::vector<HeadRead>> reads = ch->results.pop()) {
      for (HeadRead& r : *reads) {
        // A file taken from the listing that could not be opened as a regular file has no
        // known size: it is not counted, and cannot be delivered unless it changes.
        if (r.size < 0) continue;
        // The state that was read is told only where it is the state that was counted.
        const bool same = r.ok && r.info.size == r.size;
        onHead(r.size, std::move(r.path), r.ok ? &r.head : nullptr, same ? &r.info : nullptr);
      }
    }
  } catch (...) {
    for (std::thread& t : tasks) t.detach();
    throw;
  }
  for (std::thread& t : tasks) t.join();
}
