// The delivery commands. Until enrolment and delivery are built into this program, each of them refuses
// with a plain error.
#include "cmd/vexa-posture/commands.h"

namespace vexa::posture {

base::Result<void> runPreview(const base::Context&, const Options&, std::FILE*) {
  return base::Fail("preview command is not available in this build");
}

base::Result<void> runEnroll(const base::Context&, const Options&, std::FILE*) {
  return base::Fail("enroll command is not available in this build");
}

base::Result<void> runOnce(const base::Context&, const Options&, std::FILE*) {
  return base::Fail("once command is not available in this build");
}

base::Result<void> runLoop(const base::Context&, const Options&, std::FILE*) {
  return base::Fail("run command is not available in this build");
}

}  // namespace vexa::posture
