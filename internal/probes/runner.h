// Runner: the one way the agent starts a native tool.
//
// Probes ask their questions through the Runner interface only, so that a scripted runner can answer them
// in tests and on systems without the tools. LocalRunner runs real programs, and only from locations that
// nobody but root could have changed: the path's symbolic links are resolved and the file and every
// parent directory must be root-owned and not writable by group or others. Each run gets a fixed
// four-entry environment, "/" as working directory, a process group of its own, at most 30 seconds
// (never past the caller's deadline; the whole group is killed when the time is up) and at most 1 MiB of
// output. Standard error is discarded, except for the console user's screen-lock query, whose answer the
// tool writes there. The few files a probe reads directly (a system bundle's property list) come through
// the runner too, under the same rule: every element of the resolved path root-owned and closed to
// writers, and at most 1 MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace vexa::probes {

// How one run of a tool went, for a field capture: what the probes never see (how the tool ended, what
// it wrote on standard error, how long it took) beside what they do.
struct RunTrace {
  bool started = false;     // the tool was found, trusted and started
  bool exited = false;      // it ended by itself with exit_code
  int exit_code = -1;
  int term_signal = 0;      // the signal that ended it, when it did not exit by itself
  bool timed_out = false;   // its time ran out (or the caller's context ended) and it was killed
  std::string output;       // standard output as collected (with standard error for the screen-lock query)
  std::string error_output; // standard error, when collected separately (at most kQueryOutputLimit bytes)
  bool error_collected = false;
  bool output_over_limit = false;  // it wrote more than kQueryOutputLimit bytes and the run failed for it
  std::string refusal;      // why the trust check refused the path, when it did (trustedExecutable)
  base::MonoClock::duration duration{};
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the tool at the absolute `path` with `args` (the arguments after argument zero) and `input` on
  // standard input. On success returns everything the tool wrote, exactly as written; on failure no
  // partial output.
  virtual base::Result<std::string> Run(const base::Context& ctx, const std::string& path,
                                        const std::vector<std::string>& args, std::string_view input) = 0;
  // Reads the file at the absolute `path`, which must be a regular file of at most kQueryOutputLimit
  // bytes that nobody but root could have changed. Fails at once when `ctx` has ended.
  virtual base::Result<std::string> ReadProtectedFile(const base::Context& ctx, const std::string& path) = 0;
  // Run, also describing the run in `trace`. The result is exactly Run's. This default fills in what
  // Run's result alone tells: the output, or for the error "... exited with status N" that status.
  virtual base::Result<std::string> RunTraced(const base::Context& ctx, const std::string& path,
                                              const std::vector<std::string>& args, std::string_view input,
                                              RunTrace& trace);
  // The short name of the account with `uid`, from the system's account database (never from a tool's
  // output), when it is a plain account name (plainAccountName); nothing otherwise.
  virtual std::optional<std::string> AccountName(uint32_t uid);
};

// The trust check's verdict on one tool path: the resolved path or the check's error, and, when it refused
// the path as untrusted, why (trustedExecutable).
struct TrustVerdict {
  base::Result<std::string> resolved;
  std::string refusal;
};
using TrustVerdicts = std::map<std::string, TrustVerdict, std::less<>>;

// A LocalRunner checks each tool's path once and keeps the verdict for its own life, which is one
// collection: a probe asks the same tool several questions, and on a machine without the tool every
// question would otherwise walk the path again only to miss it again. A path that passed can only be
// changed by root (every element is root-owned and closed to other writers); a tool that appears during
// a collection is found by the next one.
class LocalRunner : public Runner {
 public:
  base::Result<std::string> Run(const base::Context& ctx, const std::string& path,
                                const std::vector<std::string>& args, std::string_view input) override;
  base::Result<std::string> ReadProtectedFile(const base::Context& ctx, const std::string& path) override;
  // Also collects standard error (where Run discards it) into the trace; the result is still Run's.
  base::Result<std::string> RunTraced(const base::Context& ctx, const std::string& path,
                                      const std::vector<std::string>& args, std::string_view input,
                                      RunTrace& trace) override;

 private:
  TrustVerdicts verdicts_;
};

// The fixed settings of every local run.
inline constexpr size_t kQueryOutputLimit = 1 << 20;
inline constexpr std::chrono::seconds kQueryTimeLimit{30};
inline constexpr std::chrono::seconds kQueryGrace{1};

// How one local run is carried out. LocalRunner uses the fixed settings above and merges standard error
// only for the screen-lock query; tests use this to exercise both stream wirings with any tool.
struct RunSettings {
  base::MonoClock::duration time_limit = kQueryTimeLimit;
  bool merge_stderr = false;
  // When set, filled in with how the run went; standard error (unless merged) is then collected into it
  // instead of being discarded. The result does not change.
  RunTrace* trace = nullptr;
  // When set, the trust check's verdict on each path is taken from here, and made and kept here the first
  // time; otherwise every run checks the path.
  TrustVerdicts* verdicts = nullptr;
};
base::Result<std::string> runLocal(const base::Context& ctx, const std::string& path,
                                   const std::vector<std::string>& args, std::string_view input,
                                   const RunSettings& settings);

// Resolves every symbolic link in `path` and checks the resolved file and each parent up to "/": owned by
// uid 0 and without group or other write permission. Returns the resolved path, the file system's error,
// or "untrusted native executable path".
// When it refuses the path as untrusted and `refusal` is given, `refusal` receives why, in an
// administrator's words: the element of the resolved path that breaks the rule and how (its owner, its
// mode), and the symbolic link that led there, if any.
base::Result<std::string> trustedExecutable(const std::string& path, std::string* refusal = nullptr);

// Whether `name` is a plain account name: letters, digits, "_", "." and "-", not starting with "." or "-"
// (so no "/" and never "." or ".."), at most 255 bytes.
bool plainAccountName(std::string_view name);

// Reads a file that nobody but root could have changed. The path's symbolic links are resolved first (on
// macOS "/var" itself is one); then every element of the resolved path is opened without following links,
// from "/" down, and each must be root-owned without group or other write permission; the file must be a
// regular file of at most `limit` bytes. Errors: the file system's, "untrusted protected file path" or
// "protected file exceeds limit".
base::Result<std::string> readProtectedFile(const std::string& path, size_t limit);

// Decodes `text` as exactly one JSON object (white space around it allowed), every number as a double.
// Errors are the JSON reader's.
base::Result<nlohmann::json> decodeJSONObject(std::string_view text);

// Runs the tool with no input and returns its output as text with white space (Unicode's, as well as
// ASCII's) trimmed from both ends. The error is Run's, unchanged.
base::Result<std::string> query(const base::Context& ctx, Runner& runner, const std::string& path,
                                const std::vector<std::string>& args);

// Whether a run's error says that the tool did not end by itself: its time ran out (or the caller's
// context ended), or a signal ended it ("... timed out", "... exited with status -1").
bool interruptedRun(const base::Error& err);

// Converts a property list to a JSON object with "/usr/bin/plutil -convert json -o - -- -". Numbers are
// read as double-precision values. A run error is returned unchanged; so is the JSON reader's.
base::Result<nlohmann::json> plistJSON(const base::Context& ctx, Runner& runner, std::string_view plist);

// The eleven arguments for "/bin/launchctl" that ask sysadminctl for the screen lock of user `uid`, in
// that user's login context.
std::vector<std::string> macScreenLockArgs(const std::string& uid);

// Whether a run is the screen-lock query: "/bin/launchctl" with exactly macScreenLockArgs(uid), where the
// uid text is an unsigned 32-bit decimal number of at least 500.
bool isMacScreenLockQuery(const std::string& path, const std::vector<std::string>& args);

// Parses an unsigned decimal number that fits in 32 bits (digits only, at least one).
bool parseUint32(std::string_view s, uint32_t& out);

}  // namespace vexa::probes
