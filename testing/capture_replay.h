// Replaying a field capture: the files "vexa-posture -command doctor -capture DIR" wrote become the
// answers of a ScriptedRunner, so that what one Mac's tools printed turns into a regression test.
//
//   vexa::testing::ScriptedRunner mac;
//   ASSERT_TRUE(vexa::testing::LoadCapture(dir, mac).has_value());
//   auto observations = probes::Collect(base::Context(), mac);
//
// Each query of the index is answered as it was answered then: its standard output for a query that
// succeeded (for one fed an input, only when fed the same input), "exited with status N" for one that
// exited otherwise, the timed-out error for one that ran out of time, and the recorded error for one that
// did not start. Each file read successfully is scripted with its contents; one that failed stays
// unscripted and so does not exist.
//
// A capture is outside input: it came from another machine and may have been edited on the way. Only the
// file names the capture writer makes are read (probes::isCaptureFileName), each opened relative
// to the capture directory without following a link, and only when it is a regular file of at most the
// runner's output limit. An index that does not have the capture's form is that capture's error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "testing/scripted_runner.h"

namespace vexa::testing {

// The index.json of a capture, checked for the form the capture writer gives it.
struct CaptureIndex {
  struct Query {
    std::string path;
    std::vector<std::string> args;
    std::optional<std::string> stdout_file, stdin_file;  // file names, absent when null
    std::optional<std::string> error;                    // absent when the query succeeded
    bool timed_out = false;
    std::optional<int> exit_status;
  };
  struct File {
    std::string path;
    std::optional<std::string> file;  // absent when the read failed
  };
  std::vector<Query> queries;
  std::vector<File> files;
};

// Largest index.json read.
inline constexpr size_t kMaxCaptureIndexBytes = 16 << 20;

// Reads an index. Errors: not JSON, not format 1, a member of the wrong type, a file name the capture
// writer does not make.
base::Result<CaptureIndex> ParseCaptureIndex(std::string_view text);

// Adds the answers of the capture in `dir` to `runner`. Errors: an index that cannot be read or does not
// have the capture's form, or a file it names that cannot be read (missing, a link, not a regular file,
// over the runner's output limit).
base::Result<void> LoadCapture(const std::string& dir, ScriptedRunner& runner);

}  // namespace vexa::testing
