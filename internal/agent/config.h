// The agent configuration and the rule for the paths the agent trusts.
//
// The agent runs as root and takes its endpoint, state directory, interval and enrolment code file from one
// small JSON file. LoadConfig reads it strictly: unknown members, trailing text, a non-HTTPS endpoint or one
// with credentials or a query are refused. privatePath is the rule every protected path must pass before the
// agent reads or writes it: the path and each parent are root-owned, no symbolic link and not writable by
// group or others, and the target itself carries no group or other permission at all.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/installation.h"

namespace vexa::agent {

struct Config {
  std::string Endpoint;            // HTTPS URL of the log export resource, ending in "/v1/otlp/logs"
  std::string StateDir;            // absolute path of the private state directory
  int64_t IntervalSeconds = 0;     // 300..86400 after loading (0 or absent becomes 3600)
  std::string EnrollmentCodeFile;  // optional absolute path of a private credential file
};

inline constexpr size_t kMaxConfigBytes = 16384;

// Where the installation puts the configuration; the administrator's commands read it when no path is given.
inline constexpr std::string_view kInstalledConfigPath = base::kConfigPath;

// LoadConfig reads and checks the configuration at `path` (which must be absolute and private). The first
// failing check decides the error; nothing on disk is changed.
base::Result<Config> LoadConfig(std::string_view path);

// decodeConfig applies the checks of LoadConfig that concern the file's content: strict decoding of one
// JSON object, no trailing text, the endpoint rule, absolute paths and the interval range. It touches no
// file; the state directory's protection is checked by LoadConfig afterwards.
base::Result<Config> decodeConfig(std::string_view data);

// privatePath checks `path` (after lexical cleaning) and each of its parents up to "/" without following
// links: each must be owned by root, not a symbolic link and without group or other write permission. The
// target itself must be a directory when `dir` is set and a regular file otherwise, with no group or other
// permission bit at all. File system errors (a missing element) are returned unchanged.
base::Result<void> privatePath(std::string_view path, bool dir);

// readPrivateFile checks `path` with privatePath, opens it without following links and makes sure the opened
// file is the one that was checked, then reads at most `limit` bytes from it. Used for the configuration and
// the enrolment code file.
base::Result<std::string> readPrivateFile(std::string_view path, size_t limit);

// cleanPath applies the lexical cleaning that privatePath uses: repeated separators collapse, "." elements
// go, ".." removes the element before it (and stays at the root), a trailing separator is dropped.
std::string cleanPath(std::string_view path);

}  // namespace vexa::agent
