// Fuzzes the verification of the server-key document. Half of the inputs are checked against the
// fingerprint of the identity key they carry themselves, so that the fuzzer reaches the signature and
// statement checks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/agentauth/identity.h"
#include "internal/agentauth/server_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool self_pinned = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string pinned = "AAAAAAAAAAAAAAAAAAAAAA";
  if (self_pinned) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_object() && doc.contains("identity") && doc["identity"].is_object() &&
        doc["identity"].contains("public_key") && doc["identity"]["public_key"].is_string()) {
      if (auto key = vexa::base::DecodeBase64URL(doc["identity"]["public_key"].get<std::string>())) {
        pinned = vexa::agentauth::Fingerprint(*key);
      }
    }
  }
  const auto now = *vexa::base::ParseRFC3339("2026-06-01T00:00:00Z");
  auto k = vexa::agentauth::VerifyServerKey(text, pinned, now);
  if (k && !k->Validate()) __builtin_trap();  // a verified key must also pass the load-time check
  return 0;
}
