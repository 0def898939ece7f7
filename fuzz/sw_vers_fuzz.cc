// Fuzzes the reading of sw_vers' output, as "status" reads it: any output gives single-line values
// without blanks at either end, and never crashes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/probes/platform.h"
#include "internal/probes/runner.h"

namespace {

bool clean(const std::string& v) {
  if (v.find('\n') != std::string::npos) return false;
  if (v.empty()) return true;
  for (char end : {v.front(), v.back()}) {
    if (end == ' ' || end == '\t' || end == '\r') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > vexa::probes::kQueryOutputLimit) return 0;
  using namespace vexa::probes;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  PlatformInfo info;
  parseSwVers(text, info);
  if (!clean(info.os) || !clean(info.productVersion) || !clean(info.buildVersion)) __builtin_trap();
  if (!info.kernel.empty() || !info.error.empty()) __builtin_trap();
  return 0;
}
