// Fuzzes the agent configuration decoder: any input must either decode into a configuration that meets
// every rule or be refused with an error, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/agent/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > vexa::agent::kMaxConfigBytes) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = vexa::agent::decodeConfig(text);
  if (cfg) {
    if (cfg->IntervalSeconds < 300 || cfg->IntervalSeconds > 86400) __builtin_trap();
    if (cfg->StateDir.empty() || cfg->StateDir[0] != '/') __builtin_trap();
    if (cfg->Endpoint.find('?') != std::string_view::npos) __builtin_trap();
  }
  return 0;
}
