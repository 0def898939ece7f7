#include "internal/ueu/manifest.h"

#include <nlohmann/json.hpp>

#include "internal/crypto/ed25519.h"
#include "internal/ueu/canonical.h"

namespace vexa::ueu {

base::Result<std::string> Manifest(std::string_view producer, std::string_view key_id,
                                   base::Time issued_at, const std::vector<Sealed>& batch) {
  nlohmann::json evidence = nlohmann::json::array();
  for (const Sealed& s : batch) {
    evidence.push_back({{"evidence_id", s.EvidenceID}, {"evidence_hash", s.Hash}});
  }
  nlohmann::json m = {{"context", "vexa-ueu-batch-v1"},
                      {"producer", std::string(producer)},
                      {"key_id", std::string(key_id)},
                      {"issued_at", base::FormatRFC3339Millis(issued_at)},
                      {"evidence", std::move(evidence)}};
  return Canonical(m);
}

base::Result<std::string> SignManifest(const base::Bytes& private_key, std::string_view manifest) {
  auto sig = crypto::Ed25519Sign(private_key, manifest);
  if (!sig) return base::Fail(sig.error());
  return base::Base64URL(*sig);
}

}  // namespace vexa::ueu
