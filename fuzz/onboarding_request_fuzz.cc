// Fuzzes the decoding of setup request files and the derivation of the agent endpoint: neither may crash,
// and whatever they accept must hold a well-formed endpoint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/onboarding/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kPrefix = "https://";
  constexpr std::string_view kSuffix = "/api/v1/otlp/logs";
  auto check = [&](const std::string& endpoint) {
    if (endpoint.compare(0, kPrefix.size(), kPrefix) != 0 || endpoint.size() <= kPrefix.size() + kSuffix.size() ||
        endpoint.compare(endpoint.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      std::abort();
    }
  };
  if (auto got = vexa::onboarding::DecodeBytes(text)) check(got->endpoint);
  if (auto got = vexa::onboarding::Endpoint(text)) {
    check(*got);
    // The result is itself an acceptable address that maps to itself minus its path.
    if (!vexa::onboarding::Endpoint(got->substr(0, got->size() - kSuffix.size()))) std::abort();
  }
  return 0;
}
