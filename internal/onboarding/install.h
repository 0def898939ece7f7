// The local installation steps of the setup helper: trusted paths, private directories, the agent
// configuration and how it is written or replaced.
//
// The helper runs as root on behalf of an ordinary user, so every path it creates or writes below must be
// one that only root could have prepared: `trusted` checks a path and all of its parents (root-owned, no
// symbolic link, not writable by group or others) before anything is created in it. Files are created
// exclusively with mode 0600 and flushed; an existing configuration is only replaced, through a ".new"
// file and a rename, when it already belongs to the same endpoint.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/onboarding/paths.h"
#include "internal/onboarding/status.h"

namespace vexa::onboarding {

// trusted checks the lexically cleaned `path` and each parent up to "/" without following links: each
// must be owned by user 0, must not be a symbolic link and must have neither group- nor other-write
// permission; otherwise "untrusted installation path". An element that cannot be examined gives the
// system's error (a base::SystemError). The kind and read bits of the final element are not examined.
base::Result<void> trusted(std::string_view path);

// privateDir creates `path` with mode 0700 inside a trusted parent, or accepts it when it already exists,
// then requires it to be trusted and a directory ("not a directory") and sets its mode to exactly 0700.
base::Result<void> privateDir(const std::string& path);

// prepare runs privateDir on the support directory, the base directory and the state directory, in this
// order; the first error is returned.
base::Result<void> prepare(const Installation& in);

// writeNew creates `path` exclusively with mode 0600 (without following a link), sets that mode exactly,
// writes `data` and flushes it. On failure after the create the file is removed again.
base::Result<void> writeNew(const std::string& path, std::string_view data);

// configBytes is the agent configuration the helper writes: {"endpoint":...,"interval_seconds":3600,
// "state_dir":...} without white space or final line end. The enrolment code is never written.
std::string configBytes(const Installation& in, std::string_view endpoint, std::string_view code);

using WriteFunc = std::function<base::Result<void>(const std::string& path, std::string_view data)>;

// settleConfig brings the configuration at `path` to `wanted`: a missing file is created with `write`; an
// identical one is kept; one whose "endpoint" (read as YAML, of which JSON is a subset) equals `endpoint`
// is replaced through path + ".new" and a rename, after which "token" beside it is removed. Returns the
// exit status: 0, 12 (the file belongs to another endpoint or is not readable as YAML; it stays
// unchanged) or 13 (reading, writing or replacing failed).
Status settleConfig(const std::string& path, std::string_view wanted, std::string_view endpoint,
                 const WriteFunc& write);

// cleanPath collapses repeated separators, removes "." elements, resolves ".." against the element before
// it (staying at the root) and drops a trailing separator.
std::string cleanPath(std::string_view path);

}  // namespace vexa::onboarding
