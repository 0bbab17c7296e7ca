#pragma once
// The save, load and compare commands.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "engine/records.h"

// Writes every entry of `seen` to the file `name` under the read side of `seenLock`
// (replacing an old file only once the new contents are complete and on disk; see
// statefile/state_writer.h), or in dry-run mode only says it would not. Then calls
// `finisher`. Runs in a task of its own; fatal errors end the program through handlePanic.
void saveToFile(const std::string& name, std::shared_ptr<SeenTable> seen,
                std::shared_mutex& seenLock, bool dryRun, std::function<void()> finisher);

// Reads the state file `name` whole without a lock, then merges its entries into `seen`
// (existing entries win) holding the write side of `seenLock`. Then calls `finisher`. Any
// problem with the file, also a read error or an over-long line, is fatal and nothing is
// merged.
void loadFromFile(const std::string& name, std::shared_ptr<SeenTable> seen,
                  std::function<void()> finisher, std::shared_mutex& seenLock);

// Reads the state file `name` as loading does (with the same fatal errors), then compares
// `seen` with it by content, holding the read side of `seenLock`, and prints the groups
// selected by the flags in this order: seen-only, file-only, both. Then calls `finisher`.
void compareWithFile(const std::string& name, std::shared_ptr<SeenTable> seen,
                     std::function<void()> finisher, std::shared_mutex& seenLock, bool showBoth,
                     bool showFileOnly, bool showSeenOnly);
