#include "commands/cleanup_mode.h"

#include <optional>

#include "commands/keep_rule.h"
#include "relocation/ask.h"
#include "relocation/move_duplicate.h"
#include "tree/mirrored_dirs.h"

namespace {

// Moves `moved` into its duplicates tree, naming `keptText` as the copy that stays.
void move(const FileAndDir& moved, const FileAndDir& kept, const Settings& settings,
          CommandWork& work) {
  const MoveCheck check{&moved.file.readAs, &kept.file, &work.moved, settings.log.get(),
                        &moved.file.key};
  std::vector<MetadataAction> actions = moveDuplicate(
      moved.root, moved.file.path, keptCopyText(kept), settings.dryRun, settings.nonstop, check);
  for (MetadataAction& a : actions) work.pending.push_back(std::move(a));
}

// The keep policies deepest and shallowest for two copies found by this command.
bool keepsNewByDepth(const FileAndDir& newFile, const FileAndDir& earlier, KeepPolicy policy) {
  const std::string newPath = absPanic(newFile.file.path);
  const std::string newRoot = absPanic(newFile.root);
  const std::string earlierPath = absPanic(earlier.file.path);
  const std::string earlierRoot = absPanic(earlier.root);
  return keepsNewCopy(policy, depthOf(newPath, newRoot), depthOf(earlierPath, earlierRoot),
                      newFile.file.path, earlier.file.path);
}

}  // namespace

std::string keptCopyText(const FileAndDir& kept) {
  return kept.root.empty() ? "[?]" + kept.file.path : kept.file.path;
}

void decideCleanup(const FileAndDir& file, const SeenTable& seen, std::shared_mutex& seenLock,
                   bool addToSeen, const Settings& settings, Stats& stats, CommandWork& work,
                   std::istream& in) {
  const Digest& digest = file.file.key;
  if (std::optional<FileAndDir> earlier = lookUp(seen, seenLock, digest)) {
    move(file, *earlier, settings, work);
    return;
  }
  if (!addToSeen) return;  // cleanup never links two files of its own command
  const auto found = work.local.find(digest);
  if (found == work.local.end()) {
    work.local.emplace(digest, file);
    return;
  }
  // Entries of the local table always have a dir, so they are named by their plain path.
  const FileAndDir earlier = found->second;
  bool newStays = false;
  if (settings.keepPolicy == KeepPolicy::ask) {
    const KeepAnswer answer = ask(file, earlier, work.keptDirectories, stats, work.alwaysKept, in);
    if (answer == KeepAnswer::keepEarlier) move(file, earlier, settings, work);
    if (answer != KeepAnswer::keepNew) return;
    newStays = true;
  } else {
    newStays = keepsNewByDepth(file, earlier, settings.keepPolicy);
  }
  if (newStays) {
    move(earlier, file, settings, work);
    work.local.insert_or_assign(digest, file);
  } else {
    move(file, earlier, settings, work);
  }
}
