#pragma once
// The check of a backup: every copy that the catalog points to looked at again.

#include "catalog/catalog.h"

// Looks at every copy that the catalog knows of: with `readData`, reads it whole and
// compares its digest with the one recorded; without, only whether a regular file is there.
// Records in the catalog what it found (missing, damaged, or intact again), prints a line
// for every copy that is missing or damaged and, for each content left without an intact
// copy, a line that says the next backup copies it again; last a line with the counts.
// Returns false where anything was missing or damaged. A fatal error where the catalog
// cannot be read or written.
bool checkCopies(Catalog& catalog, bool readData);
