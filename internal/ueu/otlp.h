// The log export document: a batch of sealed envelopes as an OpenTelemetry logs export request in the
// OTLP/JSON encoding. Each envelope becomes one log record whose body is its canonical text, unchanged,
// so that the service can recompute the envelope hash from the body; the batch manifest, its signature
// and the signing key identifier travel as resource attributes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"
#include "internal/ueu/seal.h"

namespace vexa::ueu {

// Severity is 13 (OTLP's WARN) for the outcome "failure" and 9 (INFO) for every other outcome.
int Severity(std::string_view outcome);

// stringAttr builds one attribute pair {"key": key, "value": {"stringValue": text}}.
nlohmann::json stringAttr(std::string_view key, std::string_view text);

// OTLPRequest writes the compact document: one resourceLogs element whose resource attributes are
// service.name, service.version, ueu.producer.instance_id and, only when a manifest is given,
// ueu.batch.manifest, ueu.batch.signature and ueu.batch.key_id; and one scopeLogs element (scope name
// and version) with one log record per sealed envelope in batch order (timeUnixNano as a decimal string,
// severityNumber, body.stringValue = the canonical text, attributes event.name, ueu.spec_version and
// ueu.evidence_id). A failure of the JSON writer is returned as the error.
base::Result<std::string> OTLPRequest(std::string_view service, std::string_view version,
                                      std::string_view instance, std::string_view key_id,
                                      const std::optional<std::string>& manifest,
                                      std::string_view signature, const std::vector<Sealed>& batch);

}  // namespace vexa::ueu
