#include "internal/ueu/otlp.h"

#include <chrono>

namespace vexa::ueu {

int Severity(std::string_view outcome) { return outcome == "failure" ? 13 : 9; }

nlohmann::json stringAttr(std::string_view key, std::string_view text) {
  return {{"key", std::string(key)}, {"value", {{"stringValue", std::string(text)}}}};
}

base::Result<std::string> OTLPRequest(std::string_view service, std::string_view version,
                                      std::string_view instance, std::string_view key_id,
                                      const std::optional<std::string>& manifest,
                                      std::string_view signature, const std::vector<Sealed>& batch) {
  using nlohmann::json;
  json records = json::array();
  for (const Sealed& s : batch) {
    const int64_t ms =
        std::chrono::floor<std::chrono::milliseconds>(s.EventTime.time_since_epoch()).count();
    records.push_back({{"timeUnixNano", std::to_string(ms) + "000000"},
                       {"severityNumber", Severity(s.Outcome)},
                       {"body", {{"stringValue", s.Canonical}}},
                       {"attributes", json::array({stringAttr("event.name", s.EventType),
                                                   stringAttr("ueu.spec_version", "0.1-vexa"),
                                                   stringAttr("ueu.evidence_id", s.EvidenceID)})}});
  }
  json attrs = json::array({stringAttr("service.name", service), stringAttr("service.version", version),
                            stringAttr("ueu.producer.instance_id", instance)});
  if (manifest.has_value()) {
    attrs.push_back(stringAttr("ueu.batch.manifest", *manifest));
    attrs.push_back(stringAttr("ueu.batch.signature", signature));
    attrs.push_back(stringAttr("ueu.batch.key_id", key_id));
  }
  json scope_logs = {{"scope", {{"name", std::string(service)}, {"version", std::string(version)}}},
                     {"logRecords", std::move(records)}};
  json doc = {{"resourceLogs", json::array({json{{"resource", {{"attributes", std::move(attrs)}}},
                                                 {"scopeLogs", json::array({std::move(scope_logs)})}}})}};
  try {
    return doc.dump();
  } catch (const std::exception& e) {
    return base::Fail(std::string("cannot write log export document: ") + e.what());
  }
}

}  // namespace vexa::ueu
