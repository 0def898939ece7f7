// The rule for paths that a root program trusts, and the lexical cleaning it applies first.
//
// A protected path is one only root can change: the path and each of its parents up to "/" are owned by
// root, none is a symbolic link and none is writable by group or others. A private path is a protected
// path whose target is also of the expected kind (directory or regular file) and gives group and others
// no permission at all. The agent checks its configuration, state and log as private paths, the setup
// helper and the doctor the installed programs and job description as protected paths, and the probes'
// runner every tool it starts (after resolving its links) and every file it reads for a probe.
//
// FindPathBreach is the one walk behind all of them; it names the first element that breaks the rule
// and how, so that each caller can phrase its own error or advice from it.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vexa::base {

// CleanPath: repeated separators collapse, "." elements go, ".." removes the element before it (and stays
// at the root), a trailing separator is dropped; "" becomes ".".
std::string CleanPath(std::string_view path);

// The refusals of CheckPrivatePath: an element that breaks the protected-path rule, and a target of the
// wrong kind or mode.
inline constexpr std::string_view kPrivatePathOwnership =
    "private path must be root owned and not writable by others or symlinked";
inline constexpr std::string_view kPrivatePathMode = "private file/directory requires mode 0600/0700";
// The refusal of an installed program or job description that is not a protected path.
inline constexpr std::string_view kUntrustedInstallationPath = "untrusted installation path";

// What the target of a walk must be besides protected.
enum class PathTarget {
  kAny,          // protected only (an installed program, a job description, a tool)
  kPrivateDir,   // a directory giving group and others no permission
  kPrivateFile,  // a regular file giving group and others no permission
};

// The first element of a walk that breaks the rule, and how.
struct PathBreach {
  enum class What {
    kUnreadable,  // lstat failed with `err` (ENOENT: the element does not exist)
    kLink,        // a symbolic link
    kOwner,       // not owned by root (st.st_uid)
    kWritable,    // writable by group or others (st.st_mode)
    kKind,        // the target is not of the kind asked for
    kMode,        // the target gives group or others a permission (st.st_mode)
  };
  What what = What::kUnreadable;
  std::string element;  // the cleaned path of the element
  bool target = false;  // the element is the walk's target
  int err = 0;          // for kUnreadable
  struct stat st {};    // the element's lstat record, except for kUnreadable
};

// ElementBreach judges one element's status record by the protected-path rule: kLink, kOwner or
// kWritable (checked in this order), or nothing. For records of fstat on an opened element or of stat
// after the links were resolved, kLink cannot occur.
std::optional<PathBreach::What> ElementBreach(const struct stat& st);

// FindPathBreach walks CleanPath(`path`) from the target up to "/" (or "." for a relative path) with
// lstat, never following a link, and returns the first breach: for each element ElementBreach, for the
// target then `target`'s kind and mode. Nothing when the path passes; `target_st` then receives the
// target's lstat record.
std::optional<PathBreach> FindPathBreach(std::string_view path, PathTarget target, struct stat* target_st = nullptr);

// CheckPrivatePath checks the absolute `path` (after CleanPath) and each parent without following links,
// and returns the target's lstat record, so that a caller that opens the path afterwards can make sure it
// opened the very file that was checked. The target must be a directory when `dir` is set and a regular
// file otherwise. File system errors (a missing element) are returned unchanged.
Result<struct stat> CheckPrivatePath(std::string_view path, bool dir);

}  // namespace vexa::base
