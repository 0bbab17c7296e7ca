#include "engine/walk/traversal.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "console/console.h"
#include "tree/paths.h"
#include "tree/roots.h"

namespace {

// A batch also ends once its files hold batchBytes, so that large files still spread over
// all the workers.
constexpr int64_t batchBytes = int64_t{1} << 20;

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
  // A directory listed, with its status (the root's too).
  virtual void directory(const std::string& /*path*/, const FileInfo& /*info*/) {}
  // A failure of the walk: the system error text.
  virtual void failure(const std::string& err) = 0;
};

// Hands the files to the hashing workers in batches and reports failures.
class HashingSink : public Sink {
 public:
  HashingSink(BoundedQueue<Batch>& out, size_t most, bool quiet = false,
              const OnDirectory* onDirectory = nullptr)
      : out_(out), most_(most), quiet_(quiet), onDirectory_(onDirectory) {}
  void directory(const std::string& path, const FileInfo& info) override {
    if (onDirectory_ != nullptr && *onDirectory_) (*onDirectory_)(*root_, path, info);
  }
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
    entry.file.mode = info.permissions();
    batch_.ids.push_back(FileVersion::of(info));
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
  const OnDirectory* onDirectory_;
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
  std::vector<std::string> earlierBelow;      // locations of earlier roots below this one
  const std::vector<DirectoryId>& walkedIds;  // the directory roots walked before this one
  const std::string& root;                    // the root walked, clean
  const std::string& location;                // where it lies (see rootLocation)
  // Locations of the directories whose names could not be read and of the entries
  // whose information could not be read: the walk did not reach what lies below them.
  std::vector<std::string>& unlisted;
  std::vector<std::string>& unread;
  // A name that the listing says is a regular file goes to the sink without a status query,
  // with a size of -1: the count learns the size from the open file.
  bool takeListedFiles = false;
};

// Where `path` (clean, at or below the root) lies: no link below a root is followed, so
// below its location.
std::string locationOf(const RootWalk& walk, const std::string& path) {
  return absoluteBelow(walk.root, walk.location, path);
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

// Visits directory `path` (clean), whose location `absPath` is needed only when earlier
// roots lie below the root. The directory is listed through a descriptor that stays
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
    if (ok) walk.sink.directory(path, info);
    if (!ok) {
      walk.sink.failure(err);
      walk.unlisted.push_back(locationOf(walk, path));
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
      walk.unread.push_back(locationOf(walk, child));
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
  // Overlapping roots are recognised on their locations; without a working directory the
  // cleaned texts are compared instead.
  std::string cwd, err;
  const bool haveCwd = currentDirectory(cwd, err);
  std::vector<std::string> earlier;     // the locations of the roots met so far
  std::vector<std::string> walkedDirs;  // those of them walked as directories
  std::vector<DirectoryId> walkedIds;   // and which directories they are
  std::vector<std::string> unlisted, unread;
  for (const std::string& root : dirs) {
    const std::string clean = cleanPath(root);
    const std::string abs = haveCwd ? rootLocation(cwd, clean) : clean;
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
    RootWalk walk{sink, {}, walkedIds, clean, abs, unlisted, unread, takeListedFiles};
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
      visit(walk, clean, abs);
      walkedDirs.push_back(abs);
      walkedIds.push_back(idOf(info));
    } else if (info.isRegular()) {
      sink.file(nullptr, root, info);
    } else if (info.isSymlink()) {
      sink.failure(root + " is a symbolic link, which is not followed");
    }
    sink.flush();
  }
}

}  // namespace

void walkRootsToQueue(const std::vector<std::string>& dirs, BoundedQueue<Batch>& out, size_t most,
                      bool quiet, bool takeListedFiles, const OnDirectory* onDirectory) {
  HashingSink sink(out, most, quiet, onDirectory);
  walkRoots(
      dirs, sink, [&](const std::string& root) { sink.setRoot(root); }, takeListedFiles);
  sink.flush();
  out.close();
}
