#pragma once
// The filters of a settings snapshot that decide which files a directory command looks at:
// modification-time windows and the include and exclude expressions.

#include "engine/records.h"

// Whether `file` passes the filters of `settings`, tested in this order: modified strictly
// before onlyBefore, not before onlyAfter, include found somewhere in the path, exclude
// found nowhere in it. Unset filters pass everything. The expressions read a byte of the
// path that is not part of valid UTF-8 as one character, U+FFFD.
bool passesFilters(const File& file, const Settings& settings);
