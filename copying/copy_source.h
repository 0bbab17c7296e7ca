#pragma once
// The reading side of a copy: the source is reached from its root one name at a time, never
// through a symbolic link, and only while it is the very file that was hashed; and the
// SHA-256 of what is read, so that what a copy records is the bytes it read.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/records.h"
#include "engine/sha256.h"

// Opens the file `absFile` found under the directory command's root `absRoot` (both
// absolute and clean) for reading, without waiting: the root as given (the user's, so links
// in it and above it are followed; a file that is its own root is opened without following a
// final link), and each name below it without following a link. Sets `info` to the status of
// what was opened. Fails, with `err` set, on any failure to open ("open ..." or
// X + " is a symbolic link"), when the file is not regular (`absFile` + " is not a regular
// file"), or when it is no longer as `readAs` says it was when it was hashed (`absFile` +
// " changed after it was hashed"). `vanished` tells whether it failed because the file, or a
// directory on its way from the root, no longer exists (an open failed with ENOENT).
bool openSource(const std::string& absRoot, const std::string& absFile, const FileVersion& readAs,
                int& fd, FileInfo& info, bool& vanished, std::string& err);

// The SHA-256 of every byte of the open file `fd` (shown as `path`), read from its start
// with offsets. False with `err` set ("read ...") when a read fails.
bool digestOfFile(int fd, const std::string& path, Digest& digest, std::string& err);

// Copies every byte from the current offset of `in` (shown as `inPath`) to its end into the
// new, empty file `out` (shown as `outPath`), through a buffer, and sets `digest` to the
// SHA-256 of the bytes copied. A hole of the source stays a hole in the copy (it is hashed
// as the zeros it reads as); where the file system cannot tell holes, every byte is copied.
// Ops "lseek", "read", "write" and "ftruncate".
bool copyWithDigest(int in, const std::string& inPath, int out, const std::string& outPath,
                    Digest& digest, std::string& err);
