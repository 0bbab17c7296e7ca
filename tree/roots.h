#pragma once
// The roots the user typed, made absolute: the one rule by which the walk, the count, the
// files cache and the catalog name a root and tell whether two roots overlap.

#include <optional>
#include <string>
#include <string_view>

// The absolute, clean form of `path`: joined to the working directory `cwd` where it is
// relative, then cleaned; links are not resolved. The files cache and the catalog keep
// paths in this form.
std::string absoluteIn(const std::string& cwd, const std::string& path);

// Where the root `root` lies: its absolute form with the symbolic links above it resolved,
// and its last element as it is, since no walk follows a root that is itself a link. Two
// roots that name one directory entry through different links have one location; a root
// whose parent does not exist has its longest existing ancestor resolved and the rest kept
// as typed.
std::string rootLocation(const std::string& cwd, const std::string& root);

// Whether the trees at the absolute, clean paths `a` and `b` share anything: one of them is
// the other or lies inside it.
bool treesOverlap(const std::string& a, const std::string& b);

// The part of `path`, which the walk formed below `root` (clean, as the walk was given it),
// below the root: "" for the root itself, else the rest after the root and its "/". None
// where `path` does not lie at or below `root`.
std::optional<std::string_view> pathBelowRoot(std::string_view root, std::string_view path);

// The absolute form of `path`, which the walk formed below `root` (clean, as the walk was
// given it, or the root itself), where `absRoot` is an absolute form of the root. Empty
// where `path` does not lie at or below `root`.
std::string absoluteBelow(const std::string& root, const std::string& absRoot,
                          const std::string& path);
