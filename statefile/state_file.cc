/*
 * Runs the save, load and compare commands on the shared seen table, each ending with a call to
 * its finisher. Loading and comparing read the whole state file into a local table before touching
 * the shared one, so the lock is held only for the merge or the walk. Saving leaves locking to
 * writeStateFile. Every failure becomes a panic inside a try block whose catch hands it to
 * handlePanic.
 */
#include "statefile/state_file.h"

#include <utility>

#include "console/console.h"
#include "statefile/state_reader.h"
#include "statefile/state_writer.h"

namespace {

// Turns readStateFile's false return into a panic that carries its message, so both callers share
// one error path; on success the table is returned by value.
SeenTable readStateFileOrPanic(const std::string& name) {
  SeenTable table;
  std::string err;
  if (!readStateFile(name, table, err)) panic(err);
  return table;
}

}  // namespace

void saveToFile(const std::string& name, std::shared_ptr<SeenTable> seen,
                std::shared_mutex& seenLock, bool dryRun, std::function<void()> finisher) {
  try {
    if (dryRun) {
      mPrint("Will not really save a file because dry-run is enabled.");
    } else {
      std::string err;
      if (!writeStateFile(name, *seen, seenLock, err)) panic(err);
    }
  } catch (...) {
    handlePanic();
  }
  // Reached after a dry run or a successful write; the tests show that a fatal error ends the run
  // before this call.
  finisher();
}

void loadFromFile(const std::string& name, std::shared_ptr<SeenTable> seen,
                  std::function<void()> finisher, std::shared_mutex& seenLock) {
  try {
    SeenTable loaded = readStateFileOrPanic(name);
    {
      std::unique_lock guard(seenLock);
      // Existing entries win: merge() moves over only the entries whose hash the seen table does
      // not hold, relinking them without copies.
      if (seen->empty()) {
        // An empty table takes the loaded one whole and skips the per-entry merge.
        seen->swap(loaded);
      } else {
        seen->merge(loaded);
      }
    }
    // What stays in `loaded` is freed here, outside the lock.
  } catch (...) {
    handlePanic();
  }
  finisher();
}

void compareWithFile(const std::string& name, std::shared_ptr<SeenTable> seen,
                     std::function<void()> finisher, std::shared_mutex& seenLock, bool showBoth,
                     bool showFileOnly, bool showSeenOnly) {
  try {
    const SeenTable listed = readStateFileOrPanic(name);
    std::shared_lock guard(seenLock);
    if (showSeenOnly) {
      // Inside this loop `seen` names the table entry; the range expression still refers to the
      // shared table.
      for (const auto& [hash, seen] : *seen) {
        if (listed.contains(hash)) continue;
        mPrint("File " + seen.file.path + " was seen but was not mentioned in " + name + ".");
      }
    }
    if (showFileOnly) {
      for (const auto& [hash, entry] : listed) {
        if (seen->contains(hash)) continue;
        mPrint("File " + entry.file.path + " was not seen but was mentioned in " + name + ".");
      }
    }
    if (showBoth) {
      for (const auto& [hash, entry] : listed) {
        const auto found = seen->find(hash);
        if (found == seen->end()) continue;
        mPrint("File " + entry.file.path + " mentioned in " + name + " was seen as " +
               found->second.file.path + ".");
      }
    }
  } catch (...) {
    handlePanic();
  }
  finisher();
}
