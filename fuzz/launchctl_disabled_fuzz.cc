// Fuzzes the reading of "launchctl print-disabled system": any output gives "enabled", "disabled" or ""
// for the agent's job, and a line before it that does not name the job changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/probes/platform.h"
#include "internal/probes/runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > vexa::probes::kQueryOutputLimit) return 0;
  using namespace vexa::probes;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string found = parseLaunchctlDisabled(text, kJobLabel);
  if (found != "" && found != "enabled" && found != "disabled") __builtin_trap();
  if (parseLaunchctlDisabled("\t\"com.apple.ftpd\" => disabled\n" + std::string(text), kJobLabel) != found) {
    __builtin_trap();
  }
  if (found.empty() && text.find(kJobLabel) == std::string_view::npos) return 0;
  if (!found.empty() && text.find(std::string("\"") + kJobLabel + "\"") == std::string_view::npos) __builtin_trap();
  return 0;
}
