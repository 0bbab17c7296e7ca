#pragma once
// Where the duplicates of a cleaned root go: a tree beside it, named after it.

#include <string>

// The duplicates-tree path of `file` found under `root` (both absolute and clean): the
// root's text + "-Twinsel-duplicates" + the rest of the file's path, when the file begins
// with the root's text and goes on after it; else the file itself. The duplicates of the
// root "/" go below the one directory "/-Twinsel-duplicates".
std::string duplicatesTreePath(const std::string& root, const std::string& file);

// The duplicates tree of the absolute, clean root `root`.
std::string duplicatesTreeOf(const std::string& root);
