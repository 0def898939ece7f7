// Fuzzes the identity file decoder and the checks every loaded identity passes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/agentauth/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = vexa::agentauth::DecodeIdentity(text);
  if (!id) return 0;
  (void)id->Validate();
  (void)id->Subject();
  // Whatever was read must be written back and read again to the same record.
  auto encoded = vexa::agentauth::EncodeIdentity(*id);
  if (encoded) {
    auto again = vexa::agentauth::DecodeIdentity(*encoded);
    if (!again || !(*again == *id)) __builtin_trap();
  }
  return 0;
}
