#pragma once
// Writing the seen table to a state file (the format is in statefile/format.h).

#include <shared_mutex>
#include <string>

#include "engine/records.h"

// Writes one line per entry of `seen` to the file `name` (as the user typed it), walking
// the seen table under the read side of `seenLock`. Lines go out through a buffer, not one
// system call each.
//
// A regular file, new or old, is never left half-written: the lines go into a temporary
// file beside it, which is flushed to disk and renamed over `name` only when complete. A
// failure removes the temporary file and leaves any old file as it was. A new file gets
// mode 0666 less the creation mask; an old one keeps its mode, and one that cannot be
// opened for writing is refused as before. A symbolic link, also a dangling one, is followed
// and not replaced. An existing file that is not regular (a device, a pipe) is written in
// place.
//
// Returns false with `err` holding the whole fatal message: the system error text of the
// open when the file cannot be created or written to, else "Failed to save known files. "
// + the system error text. Every text names `name`, never the temporary file.
bool writeStateFile(const std::string& name, const SeenTable& seen, std::shared_mutex& seenLock,
                    std::string& err);
