// Where the agent reports a failed command or cycle: one line, "vexa-posture: " and the error text.
//
// Without a log path the line goes to standard error (or the stream given). With one, the line is
// appended to that file: opened for this one line (append, no final link followed, close-on-exec,
// non-blocking), written with a single write and closed again. A log rotation that renames the file,
// compresses it and removes it therefore loses nothing: the next line creates the file anew. The log's
// folder must pass privatePath (a root-owned chain nobody else can write, the folder itself root-only).
// The file is created with kLogFileMode and owner root, group 0; a file found with another mode or group
// is set back to them, so only root reads the log, also after a rotation tool recreated it. A file that is
// not a regular file owned by root is refused. When the log cannot be written, the line goes to the
// fallback stream instead, so that it is never lost.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace vexa::nativeposture {

inline constexpr mode_t kLogFileMode = 0600;

// appendLogLine appends `line` (which carries its own line end) to the log file at `path`.
base::Result<void> appendLogLine(std::string_view path, std::string_view line);

// reportFailure writes "vexa-posture: <error>\n" to the log at `log_path`, or to `fallback` when no log
// is named or the log cannot be written.
void reportFailure(std::string_view log_path, std::FILE* fallback, const base::Error& e);

}  // namespace vexa::nativeposture
