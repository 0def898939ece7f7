// Fuzzes the reading of "launchctl print system/net.vexa.posture", as "status" and the doctor read it: any
// output must give a job state that holds together, and the judgement of that job must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/admin/health.h"
#include "internal/probes/platform.h"
#include "internal/probes/runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > vexa::probes::kQueryOutputLimit) return 0;
  using namespace vexa::probes;
  using namespace vexa::admin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JobState job = parseLaunchctlPrint(text);
  if (!job.applicable || !job.queried || !job.loaded || !job.error.empty()) __builtin_trap();
  if (job.running != (job.state == "running")) __builtin_trap();
  if (job.pid && (!job.running || *job.pid <= 0)) __builtin_trap();
  if (job.lastExitCode && job.lastExit.empty()) __builtin_trap();
  if (job.state.find('\n') != std::string::npos || job.path.find('\n') != std::string::npos) __builtin_trap();
  for (const char* override_state : {"", "enabled", "disabled"}) {
    job.launchdOverride = override_state;
    const auto found = judgeJob(job);
    const bool disabled = job.launchdOverride == "disabled";
    if (disabled != (!found.empty() && found[0].code == "job_disabled")) __builtin_trap();
    if (job.running && found.size() != (disabled ? 1u : 0u)) __builtin_trap();
    for (const auto& f : found) {
      if (f.detail.empty() || f.action.empty()) __builtin_trap();
    }
  }
  return 0;
}
