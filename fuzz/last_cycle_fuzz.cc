// Fuzzes the decoder of the last cycle record (last_cycle.json), which "status" and the doctor read from
// the state directory: any input is refused or gives a record that encodes back to a form that decodes to
// the same record, and the health verdict drawn from it never crashes, whatever its times.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/admin/health.h"
#include "internal/agent/last_cycle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexa::agent;
  using namespace vexa::admin;
  if (size > kMaxLastCycleBytes) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rec = decodeLastCycle(text);
  if (!rec) return 0;
  if (rec->Ok != rec->Error.empty()) __builtin_trap();
  const std::string encoded = encodeLastCycle(*rec);
  auto again = decodeLastCycle(encoded);
  if (!again) __builtin_trap();
  if (again->StartedAt != rec->StartedAt || again->EndedAt != rec->EndedAt || again->Ok != rec->Ok ||
      again->Sealed != rec->Sealed || again->Delivered != rec->Delivered || again->QueuedAfter != rec->QueuedAfter) {
    __builtin_trap();
  }
  if (encodeLastCycle(*again) != encoded) __builtin_trap();

  HealthFacts facts;
  facts.identityStatus = "ok";
  facts.enrolled = true;
  facts.queueStatus = "ok";
  facts.lastCycleStatus = "ok";
  facts.lastCycle = *rec;
  for (int64_t interval : {int64_t{300}, int64_t{86400}}) {
    facts.intervalSeconds = interval;
    for (int64_t now : {int64_t{0}, int64_t{1797000000000000000LL}}) {
      (void)evaluateHealth(facts, vexa::base::FromUnixNano(now));
    }
  }
  return 0;
}
