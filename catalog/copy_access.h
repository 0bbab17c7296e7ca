#pragma once
// Reaching a copy that the catalog points to.

#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "sys/sys.h"

// Opens the copy `stored` of a catalog in `folder` for reading, without waiting: the
// catalog's folder as the user named it, then each name below it without following a link
// (from "/" for a copy kept by its absolute path). Sets `shown` to its absolute path and
// `info` to its status. Fails, with `err` set, where it cannot be opened or is not a regular
// file (`shown` + " is not a regular file").
bool openCopy(const std::string& folder, const std::string& stored, int& fd, FileInfo& info,
              std::string& shown, std::string& err);

// The names of the relative path `path`, in order (empty names dropped).
std::vector<std::string> namesOf(const std::string& path);
