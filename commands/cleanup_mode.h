#pragma once
// The per-file decision of the cleanup commands (cleanup, scancleanup): which files are
// duplicates of which, and which copy stays.

#include <istream>
#include <shared_mutex>
#include <string>

#include "commands/command_work.h"
#include "engine/records.h"

// The text naming a kept copy `kept` in the messages of a move: its path, preceded by "[?]"
// when it was loaded from a state file (its dir is empty).
std::string keptCopyText(const FileAndDir& kept);

// Decides about the file `file`, taken with its key: a content that `seen` holds is moved into the
// duplicates tree at every occurrence. With `addToSeen` (scancleanup), copies found by the
// command itself are resolved by settings.keepPolicy: deepest, shallowest (equal depths:
// the path that sorts first byte-wise stays), or ask (answers read from `in`); the copy that
// stays is recorded in work.local. Appends the actions of every move to work.pending. Looks
// `seen` up under the read side of `seenLock` only. Runs in the command's task; fatal
// errors of the move or the choice pass on.
void decideCleanup(const FileAndDir& file, const SeenTable& seen, std::shared_mutex& seenLock,
                   bool addToSeen, const Settings& settings, Stats& stats, CommandWork& work,
                   std::istream& in);
