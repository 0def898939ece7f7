// Fuzzes the readers of what the service sends back: the sealed answer, the grant, its timestamps and
// the "Retry-After" header with the HTTP date reader it uses. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/agentauth/enroll.h"
#include "internal/agentauth/errors.h"
#include "internal/agentauth/exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto now = *vexa::base::ParseRFC3339("2026-06-01T00:00:00Z");
  switch (data[0] % 4) {
    case 0: {
      auto g = vexa::agentauth::DecodeGrant(text);
      if (g) {
        auto id = vexa::agentauth::New("https://vexa.test/v1/otlp/logs");
        if (id) (void)id->Accept(*g, id->PrivateKey, now);
      }
      break;
    }
    case 1: {
      static const vexa::base::Bytes key(32, 0x42);
      (void)vexa::agentauth::OpenResponse(key, "otlp-logs", 200, text);
      break;
    }
    case 2:
      (void)vexa::agentauth::ParseTime(text);
      break;
    case 3: {
      auto wait = vexa::agentauth::RetryAfter(text, now);
      if (wait < vexa::base::Duration(0) || wait > std::chrono::hours(1)) __builtin_trap();
      // A date it reads is a calendar instant, which RFC 3339 text carries back unchanged.
      if (auto t = vexa::base::ParseHTTPDate(text)) {
        auto back = vexa::base::ParseRFC3339(vexa::base::FormatRFC3339Nano(*t));
        if (!back || *back != *t) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
