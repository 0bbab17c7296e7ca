#pragma once
// The state file: the seen-file state written out by `save`, read back by `load` and by
// the compare commands.
//
// A state file is a sequence of lines, one per entry, in no defined order, with no header,
// count, version or checksum; an empty state is an empty file. Each line is
//
//   hash " " form " " path "\n"
//
//   hash  the 32-byte SHA-256 digest of the contents as 64 hexadecimal digits, high nibble
//         first. Written in lower case, read in either case.
//   form  "P" (plain): the path follows byte for byte. Any byte but a line feed may appear
//         in it: spaces, tabs, carriage returns, bytes that are not UTF-8.
//         "E" (encoded): the path follows as standard base64 with "=" padding (RFC 4648),
//         on one line. Written for a path that holds a line feed, and for a path that ends
//         in a carriage return, which a reader would otherwise take for part of a CRLF
//         line end and drop.
//
// Form, space and path together are the path field. The file keeps neither modification
// times nor roots: a loaded entry has the Unix epoch as its time and an empty root, which
// marks it as loaded for the rest of the program.
//
// Reading is strict, and one bad line rejects the whole file:
// - A line ends at a line feed; one carriage return before it (or at the very end of the
//   file) is dropped, so CRLF files read like LF files. A last line without a line feed
//   counts. A line may hold at most 65,535 bytes before its line feed. An empty line is an
//   error like any other malformed line.
// - The line is split at its first space: without one it is malformed; the text before it
//   must be exactly 64 hexadecimal digits.
// - A path field shorter than 3 bytes is malformed. A field starting with "E" is decoded as
//   base64 (carriage returns and line feeds in it are skipped); any other first byte reads
//   as plain, and the byte after the form is never checked.
// - When a hash is listed twice, the later line counts.

#include <string>
#include <string_view>

#include "engine/records.h"

// The path field for `path`: "E " + base64 of the path when the path holds a line feed or
// ends in a carriage return, else "P " + the path.
std::string dynBase64Enc(std::string_view path);

// The path held in the path field `field`. Returns false with `err` set to "malformed
// dynBase64 string" for a field shorter than 3 bytes, or to the base64 decoder's text
// ("illegal base64 data at input byte " + offset within the encoded text).
bool dynBase64Dec(std::string_view field, std::string& path, std::string& err);

// Appends the line for `file` (its hash and path), with its line feed, to `out`.
void appendStateLine(std::string& out, const File& file);

// Parses one line of the state file `name` (as the user typed it), without its line end,
// into `out` (path and hash; the time is the epoch). Returns false with `err` holding the
// whole message: name + " contains a malformed line.", name + " contains a malformed
// hash." or name + " contains a malformed filename. " + the path field's error.
bool parseStateLine(std::string_view line, std::string_view name, File& out, std::string& err);
