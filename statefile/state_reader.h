#pragma once
// Reading a state file (the format is in statefile/format.h).

#include <string>

#include "engine/records.h"

// Reads every line of the state file `name` (as the user typed it) into `out`, a later
// line replacing an earlier one with the same hash. Loaded entries have an empty root and
// the epoch as their time. Reads through a bounded buffer and takes no lock.
//
// Returns false with `err` holding the whole fatal message at the first problem, with
// `out` then holding only part of the file: "Cannot stat " + name + ": " + text, name +
// " is a directory when it should be a file.", "Cannot open file " + name + ": " + text,
// "Cannot read file " + name + ": " + text, name + " contains a line longer than 65535
// bytes.", or a malformed line's message (parseStateLine).
bool readStateFile(const std::string& name, SeenTable& out, std::string& err);
