// Replaying a field capture: the files "vexa-posture -command doctor -capture DIR" wrote become the
// answers of a ScriptedRunner, so that what one Mac's tools printed turns into a regression test.
//
//   vexa::testing::ScriptedRunner mac;
//   ASSERT_TRUE(vexa::testing::LoadCapture(dir, mac).has_value());
//   auto observations = nativeposture::Collect(base::Context(), mac);
//
// Each query of the index is answered as it was answered then: its standard output for a query that
// succeeded (for one fed an input, only when fed the same input), "exited with status N" for one that
// exited otherwise, the timed-out error for one that ran out of time, and the recorded error for one that
// did not start. Each file read successfully is scripted with its contents; one that failed stays
// unscripted and so does not exist.
#pragma once

#include <string>

#include "internal/base/result.h"
#include "testing/scripted_runner.h"

namespace vexa::testing {

// Adds the answers of the capture in `dir` to `runner`. Errors: an index that cannot be read or does not
// have the capture's form, or a file it names that cannot be read.
base::Result<void> LoadCapture(const std::string& dir, ScriptedRunner& runner);

}  // namespace vexa::testing
