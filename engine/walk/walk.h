#pragma once
// The directory walk of a directory command: one walker task lists the roots, hashing
// workers filter and hash the regular files, and the calling task receives the results.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/filters.h"
#include "engine/records.h"
#include "engine/walk/traversal.h"
#include "sys/sys.h"

struct RunCensus;
class CacheSession;

// Receives one hashed file. Called only from the task that called fileWalker, one call at a
// time, so what it touches needs no lock.
using OnFile = std::function<void(FileAndDir)>;

// Walks `dirs` in order, each in byte order of the names and depth first, never following a
// symbolic link, and calls `onFile` for every regular file that passes the filters of
// `settings` and can be hashed, in the order in which hashing finishes. Uses one walker task,
// settings.threads hashing workers and a closer task; returns when every file is delivered
// and every task has ended. Walk and read failures print one line each and are skipped. A
// root that lies inside a root walked before it (or equals one) is not walked again, unless
// that walk could not read a directory or entry on the way down to it, and the walk does
// not enter an earlier root met below a later one, so no file is delivered twice. Fatal
// error if a task cannot be started; an exception from `onFile` leaves the tasks running on
// their own and passes on to the caller.
// With a `count`, a file that can have no twin is neither read nor delivered: it is opened
// all the same (so that a file that cannot be opened is reported as always), unless the
// count opened it in the version in which the walk finds it (see SizeCensus::foresee).
// With a files `cache`, the workers take and record digests there. How each file is read
// is decided by engine/resolve/next_step.h.
// `onDirectory` is told every directory listed, by the walker task (see walkRootsToQueue).
void fileWalker(const std::vector<std::string>& dirs, const Settings& settings,
                const OnFile& onFile, Stats& stats,
                std::shared_ptr<const RunCensus> count = nullptr,
                std::shared_ptr<CacheSession> cache = nullptr, OnDirectory onDirectory = nullptr);
