#pragma once
// Whether bytes read from a file still stand for it. A verdict, a key or a digest is about
// the bytes of one version of a file (FileVersion: device, inode, size and change time),
// never about a name: the system sets a file's change time on every write and on every
// change of its mode, owner, links or name, so a file still in the version in which its
// bytes were read holds those bytes still.

#include "engine/records.h"
#include "sys/sys.h"

// Whether the file found in status `now` is still the regular file whose bytes were read in
// version `readAs`.
bool stillAsRead(const FileVersion& readAs, const FileInfo& now);

// Whether version `id`, seen in a status taken after `lookedAt`, tells apart every later
// change of the file. The system stamps changes with a coarse clock, so a change right after
// another can leave the change time as it was; a file that last changed well before
// `lookedAt` cannot be changed again without a new change time. Only a settled version may
// be remembered beyond the moment of its read: as a verdict for another visit, as the anchor
// of a group, as a row of the files cache.
bool settled(const FileVersion& id, Timestamp lookedAt);

// Whether `after`, a status taken of an entry right after this program renamed it, is still
// the file that `before` (a status taken just before the rename, which found the file as its
// bytes were read) showed. The rename itself sets the change time, so the modification time
// and the size stand for the contents here.
bool sameFileAfterItsRename(const FileInfo& before, const FileInfo& after);
