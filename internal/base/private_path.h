// The rule for paths that a root program trusts, and the lexical cleaning it applies first.
//
// A private path is one only root can change: the path and each of its parents up to "/" are owned by
// root, none is a symbolic link and none is writable by group or others; the target itself is of the
// expected kind (directory or regular file) and gives group and others no permission at all. The agent
// checks its configuration, state and log this way, and the setup helper its log line's file.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vexa::base {

// CleanPath: repeated separators collapse, "." elements go, ".." removes the element before it (and stays
// at the root), a trailing separator is dropped; "" becomes ".".
std::string CleanPath(std::string_view path);

// CheckPrivatePath checks the absolute `path` (after CleanPath) and each parent without following links,
// and returns the target's lstat record, so that a caller that opens the path afterwards can make sure it
// opened the very file that was checked. The target must be a directory when `dir` is set and a regular
// file otherwise. File system errors (a missing element) are returned unchanged.
Result<struct stat> CheckPrivatePath(std::string_view path, bool dir);

}  // namespace vexa::base
