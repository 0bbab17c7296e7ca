#include "commands/copy_mode.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "copying/copy_new.h"
#include "report/command_log.h"

void decideCopy(const FileAndDir& file, const SeenTable& seen, std::shared_mutex& seenLock,
                const std::string& copyTarget, bool firstCopyOnly, const Settings& settings,
                CommandWork& work) {
  const Digest& digest = file.file.key;
  CommandLog* log = settings.log.get();
  if (lookUp(seen, seenLock, digest) || (firstCopyOnly && work.local.contains(digest))) {
    if (log != nullptr) log->alreadyBackedUp();
    return;
  }
  // Backed up by an earlier run: seen, as a load of a state file would make it.
  if (std::binary_search(work.backedUp.begin(), work.backedUp.end(), digest)) {
    work.local.try_emplace(digest, file);
    if (log != nullptr) log->alreadyBackedUp();
    return;
  }
  std::optional<Digest> copied;
  std::string placedAt;
  std::vector<MetadataAction> actions = copyNew(file, copyTarget, settings.dryRun,
                                                settings.nonstop, work.written, copied, log,
                                                &placedAt);
  if (copied && !placedAt.empty()) work.placed.emplace_back(*copied, std::move(placedAt));
  work.pending.insert(work.pending.end(), std::make_move_iterator(actions.begin()),
                      std::make_move_iterator(actions.end()));
  // A copy that failed leaves its content unrecorded: the next file with it is tried, and
  // no state file claims a backup that is not on the target.
  if (!copied) return;
  FileAndDir entry = file;
  entry.file.key = *copied;
  work.local.insert_or_assign(*copied, std::move(entry));
}
