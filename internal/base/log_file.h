// Appending one line to a root-only log file, the way the agent's log and the setup helper's lines go in.
//
// The file is opened for this one line (append, no final link followed, close-on-exec, non-blocking),
// written with a single write and closed again, so a log rotation that renames, compresses and removes the
// file loses nothing: the next line creates the file anew, and lines of several writers never interleave.
// The file's folder must pass CheckPrivatePath (a root-owned chain nobody else can write, the folder itself
// root-only). The file is created with kLogFileMode and owner root, group 0; a file found with another mode
// or group is set back to them, so only root reads the log, also after a rotation tool recreated it. A file
// that is not a regular file owned by root is refused.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "internal/base/result.h"

namespace vexa::base {

inline constexpr mode_t kLogFileMode = 0600;

// AppendLogLine appends `line` (which carries its own line end) to the log file at the absolute `path`.
Result<void> AppendLogLine(std::string_view path, std::string_view line);

}  // namespace vexa::base
