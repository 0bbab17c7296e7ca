#include "engine/walk.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "app/console.h"
#include "engine/hash_file.h"
#include "engine/paths.h"
#include "engine/queue.h"
#include "engine/wait_group.h"
#include "sys/sys.h"

namespace {

constexpr size_t queueCapacity = 1000;

// What the tasks of one fileWalker call share. Every task holds a reference to it, so a task
// left running after its caller has gone (a fatal error in onFile) never touches freed
// memory; the process ends soon after in that case.
struct Channels {
  explicit Channels(const Settings& s) : settings(s) {}
  const Settings settings;
  BoundedQueue<FileAndDir> toProcess{queueCapacity};  // walker to workers
  BoundedQueue<FileAndDir> results{queueCapacity};    // workers to the calling task
  WaitGroup workers;                                  // workers that have not ended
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

// The body of one hashing worker.
void fileProcessor(Channels& ch, Stats& stats) {
  HashScratch scratch;
  while (std::optional<FileAndDir> item = ch.toProcess.pop()) {
    if (!passesFilters(item->file, ch.settings)) continue;
    std::string err;
    if (!hashFile(item->file.path, stats, scratch, item->file.hash, err)) {
      mPrint(err);
      continue;
    }
    ch.results.push(std::move(*item));
  }
  ch.workers.done();
}

// Closes `queue` once every task counted in `counter` has ended.
void chanCloser(WaitGroup& counter, BoundedQueue<FileAndDir>& queue) {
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

void reportWalkError(const std::string& err) { mPrint("Error while recursing: " + err); }

// The walk of one root.
struct RootWalk {
  BoundedQueue<FileAndDir>& out;
  const std::string& dir;                  // the root as the command's list holds it
  std::vector<std::string> earlierBelow;   // absolute forms of earlier roots below this one
};

void sendFile(RootWalk& walk, std::string path, Timestamp modTime) {
  FileAndDir entry;
  entry.file.path = std::move(path);
  entry.file.modTime = modTime;
  entry.dir = walk.dir;
  walk.out.push(std::move(entry));
}

// Visits directory `path` (clean), whose absolute form `absPath` is needed only when
// earlier roots lie below the root.
void visit(RootWalk& walk, const std::string& path, const std::string& absPath) {
  std::vector<std::string> names;
  std::string err;
  if (!readDirectoryNames(path, names, err)) {
    reportWalkError(err);
    return;
  }
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
  for (const std::string& name : names) {
    std::string absChild;
    if (!walk.earlierBelow.empty()) {
      absChild = childPath(absPath, name);
      const auto& below = walk.earlierBelow;
      if (std::find(below.begin(), below.end(), absChild) != below.end()) continue;
    }
    std::string child = childPath(path, name);
    FileInfo info;
    if (!lstatPath(child, info, err)) {
      reportWalkError(err);
      continue;
    }
    if (info.isDirectory()) {
      visit(walk, child, absChild);
    } else if (info.isRegular()) {
      sendFile(walk, std::move(child), info.modTime);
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

// The walker task: walks the roots in list order, then closes `out`.
void walkRoots(const std::vector<std::string>& dirs, BoundedQueue<FileAndDir>& out) {
  // Overlapping roots are recognised on their absolute, clean forms; without a working
  // directory the cleaned texts are compared instead.
  std::string cwd, err;
  const bool haveCwd = currentDirectory(cwd, err);
  std::vector<std::string> earlier;     // absolute forms of the roots met so far
  std::vector<std::string> walkedDirs;  // those of them walked as directories
  for (const std::string& root : dirs) {
    const std::string abs =
        haveCwd && (root.empty() || root[0] != '/') ? joinPath(cwd, root) : cleanPath(root);
    if (std::find(earlier.begin(), earlier.end(), abs) != earlier.end()) continue;
    const bool inWalked = std::any_of(walkedDirs.begin(), walkedDirs.end(), [&](auto& w) {
      return isInside(abs, w) && reachedByWalking(abs, w);
    });
    if (inWalked) continue;
    RootWalk walk{out, root, {}};
    for (const std::string& e : earlier) {
      if (isInside(e, abs)) walk.earlierBelow.push_back(e);
    }
    earlier.push_back(abs);

    FileInfo info;
    if (!lstatPath(root, info, err)) {
      reportWalkError(err);
      continue;
    }
    if (info.isDirectory()) {
      visit(walk, cleanPath(root), abs);
      walkedDirs.push_back(abs);
    } else if (info.isRegular()) {
      sendFile(walk, root, info.modTime);
    }
  }
  out.close();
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
  if (settings.include && !RE2::PartialMatch(file.path, *settings.include)) return false;
  if (settings.exclude && RE2::PartialMatch(file.path, *settings.exclude)) return false;
  return true;
}

void fileWalker(const std::vector<std::string>& dirs, const Settings& settings,
                const OnFile& onFile, Stats& stats) {
  auto ch = std::make_shared<Channels>(settings);
  std::vector<std::thread> tasks;
  try {
    // The interpreter never asks for fewer than one worker; with none the walk would wait
    // forever for room in toProcess.
    const int workers = std::max(1, settings.threads);
    for (int i = 0; i < workers; ++i) {
      ch->workers.add();
      try {
        launch(tasks, [ch, &stats] { fileProcessor(*ch, stats); });
      } catch (...) {
        ch->workers.done();
        throw;
      }
    }
    launch(tasks, [ch] { chanCloser(ch->workers, ch->results); });
    launch(tasks, [ch, dirs] { walkRoots(dirs, ch->toProcess); });
    while (std::optional<FileAndDir> item = ch->results.pop()) onFile(std::move(*item));
  } catch (...) {
    // Tasks already started keep what they share alive and end with the process.
    for (std::thread& t : tasks) t.detach();
    throw;
  }
  for (std::thread& t : tasks) t.join();
}
