#pragma once
// A file that only the user running the program may change: the files cache now, a catalog
// kept in a database later. Such a file decides what is read and what is moved, so one that
// another user wrote, or could put in its place, is not used: it must belong to the user
// running the program, and lie in a folder that no one else may write, unless that folder
// has the sticky bit (then others may add names there but not replace or remove ours).

#include <cstdint>
#include <string>

#include "sys/sys.h"

// Why a file (status `file`, null where nothing exists yet) in the folder `folderPath`
// (status `folder`) may not be used by `user`; empty where it may. A folder
// "others may write" is one with the group or other write bit, or one that belongs to
// another user than `user` and root (its owner may write it, or make it writable).
std::string privateStoreFault(const FileInfo* file, const std::string& folderPath,
                              const FileInfo& folder, uint32_t user);

// The same for the file at `path` now, for the user running the program. A link is followed
// as opening the file does, and the folder that holds the file itself is the one checked.
// False with `err` set to the reason (see privateStoreFault, or the system's error where a
// status cannot be had).
bool checkPrivateStore(const std::string& path, std::string& err);
