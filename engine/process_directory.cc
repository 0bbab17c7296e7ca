#include "engine/process_directory.h"

#include <iostream>
#include <string>
#include <utility>

#include "app/console.h"
#include "copying/copy_new.h"
#include "engine/cache_session.h"
#include "engine/cleanup_mode.h"
#include "engine/walk.h"
#include "report/command_log.h"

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

}  // namespace

void processDirectory(std::vector<std::string> dirs, std::shared_ptr<FileTable> state,
                      std::function<void()> finisher, std::shared_mutex& stateLock,
                      bool addToState, bool cleanup, std::string copyTarget, bool firstCopyOnly,
                      Settings settings, Stats& stats,
                      std::shared_ptr<const SizeCensus> census) {
  try {
    CommandWork work;
    // Runs in this task only, one file at a time (fileWalker's promise), so `work` needs
    // no lock; the state is only looked up, under the read side of stateLock.
    const OnFile decide = [&](FileAndDir file) {
      if (!copyTarget.empty()) {
        decideCopy(file, *state, stateLock, copyTarget, firstCopyOnly, settings, work);
      } else if (cleanup) {
        decideCleanup(file, *state, stateLock, addToState, settings, stats, work, std::cin);
      } else if (addToState) {
        const Digest digest = file.file.hash;
        work.local.insert_or_assign(digest, std::move(file));  // the last delivered stays
      }
    };
    const std::shared_ptr<CacheSession> cache = cacheSessionFor(dirs, settings);
    fileWalker(dirs, settings, decide, stats, std::move(census), cache);
    if (std::string err; cache != nullptr && !cache->finish(err)) mPrint(err);
    if (addToState) mergeInto(*state, stateLock, std::move(work.local));
    applyDirectoryMetadata(work.pending, settings.log.get());
    if (!copyTarget.empty()) flushCopies(work.written, copyTarget, settings.nonstop);
    finisher();
  } catch (...) {
    // A fatal error ends the program here: no merge, no metadata pass, no finishing line.
    handlePanic();
  }
}
