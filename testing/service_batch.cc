// The stand-in service's check of a delivered batch: the log export document, its signed manifest and
// the sealed envelopes it lists. The checks are made independently of the agent's code: the manifest
// signature with the agent's registered key, each record's hash recomputed from its body, the manifest
// listing exactly those records, and the chain continuing from the last accepted batch.
#include "internal/base/json.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hash.h"
#include "testing/service.h"

namespace vexa::testing {

using nlohmann::json;

namespace {

std::string Attr(const json& attrs, const std::string& key) {
  if (!attrs.is_array()) return "";
  for (const auto& a : attrs) {
    if (a.is_object() && a.value("key", "") == key && a.contains("value") &&
        a["value"].is_object() && a["value"].contains("stringValue") &&
        a["value"]["stringValue"].is_string()) {
      return a["value"]["stringValue"].get<std::string>();
    }
  }
  return "";
}

}  // namespace

void ServiceCore::CheckBatch(const std::string& agent_id, const std::string& body,
                             ReceivedBatch& batch) {
  Agent& agent = agents_[agent_id];
  auto doc = base::ParseJson(body);
  if (!doc || !doc->is_object() || !(*doc)["resourceLogs"].is_array() ||
      (*doc)["resourceLogs"].size() != 1) {
    batch.note = "not a log export document";
    return;
  }
  const json& rl = (*doc)["resourceLogs"][0];
  const json attrs = rl.contains("resource") && rl["resource"].is_object()
                         ? rl["resource"].value("attributes", json::array())
                         : json::array();
  std::string manifest = Attr(attrs, "ueu.batch.manifest");
  std::string signature = Attr(attrs, "ueu.batch.signature");
  std::string key_id = Attr(attrs, "ueu.batch.key_id");
  json records = json::array();
  if (rl.contains("scopeLogs") && rl["scopeLogs"].is_array() && rl["scopeLogs"].size() == 1 &&
      rl["scopeLogs"][0].is_object()) {
    records = rl["scopeLogs"][0].value("logRecords", json::array());
  }
  batch.records = records.is_array() ? records.size() : 0;

  auto pub = base::DecodeBase64URL(agent.public_key);
  auto sig = base::DecodeBase64URL(signature);
  auto parsed_manifest = base::ParseJson(manifest);
  batch.manifest_ok = key_id == agent.key_id && pub && sig &&
                      crypto::Ed25519Verify(*pub, manifest, *sig) && parsed_manifest &&
                      parsed_manifest->is_object() &&
                      parsed_manifest->value("producer", "") == agent.id &&
                      parsed_manifest->value("key_id", "") == agent.key_id &&
                      parsed_manifest->value("context", "") == "vexa-ueu-batch-v1";
  if (!batch.manifest_ok) {
    batch.note = "manifest signature does not verify";
    return;
  }
  const json listed = parsed_manifest->value("evidence", json::array());
  if (!listed.is_array() || !records.is_array() || listed.size() != records.size()) {
    batch.note = "manifest does not list the records";
    return;
  }
  int64_t sequence = agent.last_sequence;
  std::string previous = agent.last_hash;
  for (size_t i = 0; i < records.size(); ++i) {
    const json& r = records[i];
    std::string canonical;
    if (r.is_object() && r.contains("body") && r["body"].is_object()) {
      canonical = r["body"].value("stringValue", "");
    }
    std::string hash = "sha256:" + base::Hex(crypto::Sha256(canonical));
    auto envelope = base::ParseJson(canonical);
    if (!envelope || !envelope->is_object() || !listed[i].is_object() ||
        listed[i].value("evidence_hash", "") != hash ||
        listed[i].value("evidence_id", "") != envelope->value("evidence_id", "")) {
      batch.note = "record " + std::to_string(i) + " does not match the manifest";
      return;
    }
    const json integrity = envelope->value("integrity", json::object());
    if (!integrity.is_object() || !integrity.contains("sequence") ||
        !integrity["sequence"].is_number_integer()) {
      batch.note = "record " + std::to_string(i) + " has no integrity block";
      return;
    }
    int64_t seq = integrity["sequence"].get<int64_t>();
    const json& prev = integrity.contains("previous_evidence_hash")
                           ? integrity["previous_evidence_hash"]
                           : json(nullptr);
    std::string prev_text = prev.is_string() ? prev.get<std::string>() : "";
    // A record the service already holds is a repeat of an unanswered batch: it must be the very record
    // accepted under its sequence.
    if (auto held = agent.accepted.find(seq); held != agent.accepted.end()) {
      if (held->second != hash) {
        batch.note = "record " + std::to_string(i) + " differs from the one accepted before";
        return;
      }
      sequence = seq;
      previous = hash;
      batch.evidence_ids.push_back(envelope->value("evidence_id", ""));
      continue;
    }
    // The first batch the service sees may start anywhere; afterwards the chain must continue.
    bool continues = (sequence == 0 && previous.empty()) || (seq == sequence + 1 && prev_text == previous);
    if (!continues || (seq == 1 && !prev.is_null())) {
      batch.note = "chain broken at record " + std::to_string(i);
      return;
    }
    sequence = seq;
    previous = hash;
    batch.evidence_ids.push_back(envelope->value("evidence_id", ""));
  }
  batch.envelopes_ok = true;
  if (sequence > agent.last_sequence) {
    agent.last_sequence = sequence;
    agent.last_hash = previous;
  }
  // Remember what this batch brought (the loop above accepted every record of it).
  for (const json& r : records) {
    std::string canonical = r["body"].value("stringValue", "");
    auto envelope = base::ParseJson(canonical);
    agent.accepted[(*envelope)["integrity"]["sequence"].get<int64_t>()] =
        "sha256:" + base::Hex(crypto::Sha256(canonical));
  }
}

}  // namespace vexa::testing
