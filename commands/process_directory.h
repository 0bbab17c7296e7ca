#pragma once
// The work of the seven directory commands (scan, cleanup, scancleanup, copynew,
// copyallnew, scancopynew, scancopyallnew).

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/records.h"

struct RunCensus;

// Walks `dirs` (fileWalker), makes the per-file decision of the command's mode for every file
// taken with the key that stands for its bytes (copy mode if `copyTarget` is not empty, else
// cleanup mode if `cleanup`, else scan mode), merges the command's local table into `seen`
// if `addToSeen`, runs the pending directory-metadata actions, flushes what a copy command
// wrote and ends its run in the catalog, and last calls `finisher`. The files cache and the
// catalog of `settings` take part where it names them. Runs in the command's own task; a
// fatal error ends the program through handlePanic, and then neither the merge, the
// metadata pass nor the finisher runs. A `count` lets the walk leave unread the files that
// no other file of the run can have the bytes of.
void processDirectory(std::vector<std::string> dirs, std::shared_ptr<SeenTable> seen,
                      std::function<void()> finisher, std::shared_mutex& seenLock, bool addToSeen,
                      bool cleanup, std::string copyTarget, bool firstCopyOnly, Settings settings,
                      Stats& stats, std::shared_ptr<const RunCensus> count = nullptr);
