#include "commands/process_directory.h"

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "catalog/catalog_session.h"
#include "catalog/tidy.h"
#include "commands/cleanup_mode.h"
#include "commands/copy_mode.h"
#include "console/console.h"
#include "copying/copy_new.h"
#include "engine/cache/cache_session.h"
#include "engine/walk/walk.h"
#include "report/command_log.h"
#include "tree/mirrored_dirs.h"
#include "tree/paths.h"
#include "tree/roots.h"

namespace {

// Runs the pending directory-metadata actions once each, in order, after the last file.
// A quiet command does it without its line.
void applyDirectoryMetadata(std::vector<MetadataAction>& pending, const CommandLog* log) {
  if (pending.empty()) return;
  printPerFile(log, "Applying permissions and modification dates to " +
                        std::to_string(pending.size()) + " directories.");
  for (MetadataAction& action : pending) action();
}

// The files cache's part in a command over `dirs`: its rows loaded (a failure prints one line
// and the command goes on without them), and its writes at the end of the walk. Null without
// a cache.
std::shared_ptr<CacheSession> cacheSessionFor(const std::vector<std::string>& dirs,
                                              const Settings& settings) {
  if (settings.cache == nullptr) return nullptr;
  auto session = std::make_shared<CacheSession>(settings.cache, dirs, !settings.dryRun,
                                                wallClockNow().sec);
  std::string err;
  if (!session->load(err)) {
    mPrint(err);
    return nullptr;
  }
  return session;
}

// The catalog's part in a copy command over `dirs` into `copyTarget`: the contents with an
// intact copy put in `work`, and the run begun. Null without a catalog, in a dry run (which
// writes nothing), or where the catalog cannot be used (one line, and the command goes on
// without it).
std::shared_ptr<CatalogSession> catalogSessionFor(const std::vector<std::string>& dirs,
                                                  const std::string& copyTarget,
                                                  const Settings& settings, CommandWork& work) {
  if (settings.catalog == nullptr || copyTarget.empty()) return nullptr;
  std::string err;
  if (!settings.catalog->intactDigests(work.backedUp, err)) {
    mPrint("Error while reading the catalog " + settings.catalog->path() + ": " + err);
    work.backedUp.clear();
    return nullptr;
  }
  if (settings.dryRun) return nullptr;
  tidyInterruptedRuns(*settings.catalog);
  std::vector<std::string> roots;
  for (const std::string& dir : dirs) roots.push_back(absPanic(dir));
  auto session = std::make_shared<CatalogSession>(settings.catalog, roots, absPanic(copyTarget));
  if (!session->begin(wallClockNow(), err)) {
    mPrint(err);
    return nullptr;
  }
  return session;
}

// The clean and the absolute form of each root met so far, by the root as the walk was
// given it; each task that notes files in the catalog has its own.
using RootForms = std::unordered_map<std::string, std::pair<std::string, std::string>>;

// Notes in the catalog that `path`, which the walk formed below the root `root`, was met in
// the version `entry`. The path below the root is a view into `path`: a file met unchanged
// builds no string.
void noteInCatalog(CatalogSession& session, const std::string& root, const std::string& path,
                   const VersionEntry& entry, RootForms& roots) {
  auto it = roots.find(root);
  if (it == roots.end()) it = roots.emplace(root, std::pair(cleanPath(root), absPanic(root))).first;
  const auto& [cleanRoot, absRoot] = it->second;
  const std::optional<std::string_view> below = pathBelowRoot(cleanRoot, path);
  if (below) session.met(absRoot, *below, entry);
}

// The catalog's version of a hashed file.
VersionEntry versionOf(const File& file) {
  VersionEntry entry;
  entry.digest = file.key;
  entry.size = file.readAs.size;
  entry.mode = file.mode;
  entry.modTime = file.modTime;
  return entry;
}

}  // namespace

void processDirectory(std::vector<std::string> dirs, std::shared_ptr<SeenTable> seen,
                      std::function<void()> finisher, std::shared_mutex& seenLock, bool addToSeen,
                      bool cleanup, std::string copyTarget, bool firstCopyOnly, Settings settings,
                      Stats& stats, std::shared_ptr<const RunCensus> count) {
  try {
    CommandWork work;
    const std::shared_ptr<CatalogSession> catalog =
        catalogSessionFor(dirs, copyTarget, settings, work);
    RootForms absRoots;
    // Runs in this task only, one file at a time (fileWalker's promise), so `work` needs
    // no lock; the seen table is only looked up, under the read side of seenLock.
    const OnFile decide = [&](FileAndDir file) {
      if (!copyTarget.empty()) {
        if (catalog != nullptr) {
          noteInCatalog(*catalog, file.root, file.file.path, versionOf(file.file), absRoots);
        }
        decideCopy(file, *seen, seenLock, copyTarget, firstCopyOnly, settings, work);
        if (catalog != nullptr) {
          for (const auto& [digest, at] : work.placed) catalog->copied(digest, at);
        }
        work.placed.clear();
      } else if (cleanup) {
        decideCleanup(file, *seen, seenLock, addToSeen, settings, stats, work, std::cin);
      } else if (addToSeen) {
        const Digest digest = file.file.key;
        work.local.insert_or_assign(digest, std::move(file));  // the last delivered stays
      }
    };
    const std::shared_ptr<CacheSession> cache = cacheSessionFor(dirs, settings);
    OnDirectory onDirectory;
    if (catalog != nullptr) {
      onDirectory = [catalog, walkerRoots = RootForms()](
                        const std::string& root, const std::string& path,
                        const FileInfo& info) mutable {
        VersionEntry entry;
        entry.directory = true;
        entry.mode = info.permissions();
        entry.modTime = info.modTime;
        noteInCatalog(*catalog, root, path, entry, walkerRoots);
      };
    }
    fileWalker(dirs, settings, decide, stats, std::move(count), cache, std::move(onDirectory));
    if (std::string err; cache != nullptr && !cache->finish(err)) mPrint(err);
    if (addToSeen) mergeInto(*seen, seenLock, std::move(work.local));
    applyDirectoryMetadata(work.pending, settings.log.get());
    if (!copyTarget.empty()) flushCopies(work.written, copyTarget, settings.nonstop);
    // The run is finished once its copies are on the disk.
    if (std::string err; catalog != nullptr && !catalog->finish(true, wallClockNow(), err)) {
      mPrint(err);
    }
    finisher();
  } catch (...) {
    // A fatal error ends the program here: no merge, no metadata pass, no finishing line.
    handlePanic();
  }
}
