// Where the agent reports a failed command or cycle: one line, "vexa-posture: " and the error text.
//
// Without a log path the line goes to standard error (or the stream given). With one, the line is
// appended to that file by base::AppendLogLine (log_file.h: one open, one write and one close per line; a
// root-only folder; the file 0600 root:wheel). When the log cannot be written, the line goes to the
// fallback stream instead, so that it is never lost.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log_file.h"
#include "internal/base/result.h"

namespace vexa::agent {

inline constexpr mode_t kLogFileMode = base::kLogFileMode;

// appendLogLine appends `line` (which carries its own line end) to the log file at `path`.
base::Result<void> appendLogLine(std::string_view path, std::string_view line);

// reportFailure writes "vexa-posture: <error>\n" to the log at `log_path`, or to `fallback` when no log
// is named or the log cannot be written.
void reportFailure(std::string_view log_path, std::FILE* fallback, const base::Error& e);

}  // namespace vexa::agent
