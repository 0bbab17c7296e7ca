#include "statefile/state_file.h"

#include <utility>

#include "console/console.h"
#include "statefile/state_reader.h"
#include "statefile/state_writer.h"

namespace {

FileTable readStateFileOrPanic(const std::string& name) {
  FileTable table;
  std::string err;
  if (!readStateFile(name, table, err)) panic(err);
  return table;
}

}  // namespace

void saveToFile(const std::string& name, std::shared_ptr<FileTable> state,
                std::shared_mutex& stateLock, bool dryRun, std::function<void()> finisher) {
  try {
    if (dryRun) {
      mPrint("Will not really save a file because dry-run is enabled.");
    } else {
      std::string err;
      if (!writeStateFile(name, *state, stateLock, err)) panic(err);
    }
  } catch (...) {
    handlePanic();
  }
  finisher();
}

void loadFromFile(const std::string& name, std::shared_ptr<FileTable> state,
                  std::function<void()> finisher, std::shared_mutex& stateLock) {
  try {
    FileTable loaded = readStateFileOrPanic(name);
    {
      std::unique_lock guard(stateLock);
      // Existing entries win: merge() moves over only the entries whose hash the state does
      // not hold, relinking them without copies.
      if (state->empty()) {
        state->swap(loaded);
      } else {
        state->merge(loaded);
      }
    }
    // What stays in `loaded` is freed here, outside the lock.
  } catch (...) {
    handlePanic();
  }
  finisher();
}

void compareWithFile(const std::string& name, std::shared_ptr<FileTable> state,
                     std::function<void()> finisher, std::shared_mutex& stateLock, bool showBoth,
                     bool showFileOnly, bool showSeenOnly) {
  try {
    const FileTable listed = readStateFileOrPanic(name);
    std::shared_lock guard(stateLock);
    if (showSeenOnly) {
      for (const auto& [hash, seen] : *state) {
        if (listed.contains(hash)) continue;
        mPrint("File " + seen.file.path + " was seen but was not mentioned in " + name + ".");
      }
    }
    if (showFileOnly) {
      for (const auto& [hash, entry] : listed) {
        if (state->contains(hash)) continue;
        mPrint("File " + entry.file.path + " was not seen but was mentioned in " + name + ".");
      }
    }
    if (showBoth) {
      for (const auto& [hash, entry] : listed) {
        const auto seen = state->find(hash);
        if (seen == state->end()) continue;
        mPrint("File " + entry.file.path + " mentioned in " + name + " was seen as " +
               seen->second.file.path + ".");
      }
    }
  } catch (...) {
    handlePanic();
  }
  finisher();
}
