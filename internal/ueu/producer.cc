#include "internal/ueu/producer.h"

#include <chrono>

#include "internal/base/json.h"
#include "internal/crypto/hash.h"
#include "internal/crypto/random.h"
#include "internal/ueu/convert.h"
#include "internal/ueu/evidence_id.h"
#include "internal/ueu/seal.h"

namespace vexa::ueu {

namespace {

using base::Fail;
using base::Result;
using nlohmann::json;

constexpr size_t kMaxEventText = 256;
constexpr size_t kMaxScope = 256;
constexpr size_t kMaxPayload = 60000;
constexpr size_t kMaxSupportingRecord = 512;
constexpr int64_t kDefaultValidForSeconds = 86400;
constexpr auto kFutureTolerance = std::chrono::seconds(60);

bool ShortText(std::string_view s, size_t max) { return s.size() <= max && base::ValidUTF8(s); }

void addTransformation(json& envelope, std::string text) {
  envelope["privacy"]["transformations"].push_back(std::move(text));
}

void recordRejections(json& envelope, const std::vector<Rejection>& rejections) {
  for (const Rejection& r : rejections) {
    if (envelope["privacy"]["transformations"].size() >= MaxTransformations - 1) {
      addTransformation(envelope, "removed:further_fields:truncated");
      return;
    }
    const std::string& name = ValidFieldName(r.Field) ? r.Field : std::string("unnamed");
    addTransformation(envelope, "removed:" + name + ":" + r.Reason);
  }
}

struct Skeleton {
  json envelope;
  const EventType* type = nullptr;
};

}  // namespace

base::Result<std::string> Subject::Pseudonym(std::string_view kind, std::string_view raw) const {
  if ((Type != "pairwise" && Type != "public") || Key.size() < 32) {
    return Fail("UEU_PRIVACY_POLICY_FAILED: no subject key");
  }
  std::string msg = "vexa-ueu-subject-v1";
  msg += '\0';
  msg += kind;
  msg += '\0';
  msg += raw;
  return "hmac-sha256:" + base::Hex(crypto::HmacSha256(base::AsText(Key), msg));
}

base::Result<base::Bytes> NewPairwiseKey() { return crypto::RandomBytes(32); }

namespace {

// The common skeleton of Observe and Emit: every member marked "always" except "evidence".
Result<Skeleton> baseEnvelope(const Producer& p, std::string_view type_name, base::Time t,
                              std::string_view component, std::string_view action,
                              std::string_view outcome, std::string_view reason) {
  const EventType* et = p.Catalogue ? p.Catalogue->Find(type_name) : nullptr;
  if (et == nullptr) return Fail("UEU_EVENT_TYPE_UNKNOWN: " + std::string(type_name));
  if (p.InstanceID.empty() || p.ApplicationID.empty()) {
    return Fail("UEU_CONFIGURATION_INVALID: producer identity missing");
  }
  if (outcome != "observed" && outcome != "unknown" && outcome != "success" &&
      outcome != "failure" && outcome != "info") {
    return Fail("UEU_SCHEMA_VALIDATION_FAILED: outcome " + base::Quote(outcome));
  }
  if (!ShortText(component, kMaxEventText) || !ShortText(action, kMaxEventText) ||
      !ShortText(reason, kMaxEventText)) {
    return Fail("UEU_SCHEMA_VALIDATION_FAILED: event text too long");
  }
  const base::Time now =
      p.Clock != nullptr ? p.Clock->Now() : base::SystemClock::Instance().Now();
  if (t > now + kFutureTolerance) t = now;
  auto id = NewEvidenceID(t);
  if (!id) return Fail(id.error());

  Skeleton s;
  s.type = et;
  json& e = s.envelope;
  e = json::object();
  e["ueu_spec_version"] = "0.1-vexa";
  e["evidence_id"] = std::move(*id);
  e["event_type"] = std::string(type_name);
  e["catalogue"] = {{"id", p.Catalogue->Ref.ID}, {"version", p.Catalogue->Ref.Version}};
  e["event_time"] = base::FormatRFC3339Millis(t);
  e["source"] = {{"application_id", p.ApplicationID},
                 {"application_version", p.ApplicationVersion},
                 {"component", std::string(component)},
                 {"instance_id", p.InstanceID}};
  e["asset"] = {{"asset_type", p.AssetType}, {"platform", p.Platform}, {"identifier", p.InstanceID}};
  e["event"] = {{"action", std::string(action)},
                {"object_type", et->ObjectType},
                {"outcome", std::string(outcome)},
                {"reason_code", std::string(reason)}};
  e["privacy"] = {{"profile", "vexa-default-1"},
                  {"personal_data_included", false},
                  {"transformations", json::array()}};
  e["mappings"] = json::array();
  return s;
}

// Adds the subject block when a subject value is given, as the event type's policy allows.
Result<void> subject(const Producer& p, json& envelope, const EventType& et,
                             std::string_view kind, std::string_view value) {
  if (!value.empty()) {
    if (et.Subject == "forbidden") return Fail("UEU_PROHIBITED_FIELD_DETECTED: subject");
    auto pseudonym = p.Subject.Pseudonym(kind, value);
    if (!pseudonym) return Fail(pseudonym.error());
    envelope["subject"] = {{"identifier_type", p.Subject.Type}, {"identifier", std::move(*pseudonym)}};
    addTransformation(envelope, "subject-pseudonymised");
    return {};
  }
  if (et.Subject == "required") return Fail("UEU_SCHEMA_VALIDATION_FAILED: subject required");
  return {};
}

}  // namespace

base::Result<nlohmann::json> Producer::Observe(const Observation& o) const {
  if (o.Status != "observed") return Fail("only observed states become evidence");
  if (o.ObservedAt == base::Time{}) {
    return Fail("UEU_SCHEMA_VALIDATION_FAILED: observation time missing");
  }
  auto s = baseEnvelope(*this, "endpoint." + o.Check + ".observed", o.ObservedAt, o.Provider, "observe",
                 "observed", o.Reason);
  if (!s) return Fail(s.error());
  const EventType& et = *s->type;
  json& e = s->envelope;
  if (et.Class != "observation") return Fail("UEU_EVENT_TYPE_UNKNOWN: not an observation");
  if (o.Scope.empty() || o.Scope.size() > kMaxScope) {
    return Fail("UEU_SCHEMA_VALIDATION_FAILED: observation scope");
  }
  Conversion facts = Convert(et.Facts, et.AdditionalFacts, et.Prohibited, o.Facts);
  int64_t valid_for = std::chrono::duration_cast<std::chrono::seconds>(o.ValidFor).count();
  if (valid_for <= 0) valid_for = kDefaultValidForSeconds;
  e["observation"] = {{"method", o.Method.empty() ? std::string("native_query") : o.Method},
                      {"scope", o.Scope},
                      {"valid_for_seconds", valid_for},
                      {"facts", std::move(facts.Fields)}};
  e["evidence"] = {{"payload_included", false}};
  if (auto r = subject(*this, e, et, o.SubjectKind, o.SubjectValue); !r) return Fail(r.error());
  recordRejections(e, facts.Rejections);
  return std::move(e);
}

base::Result<nlohmann::json> Producer::Emit(const Event& ev) const {
  auto s = baseEnvelope(*this, ev.Type, ev.Time, ev.Component, ev.Action, ev.Outcome, ev.Reason);
  if (!s) return Fail(s.error());
  const EventType& et = *s->type;
  json& e = s->envelope;
  if (et.Class != "event") return Fail("UEU_EVENT_TYPE_UNKNOWN: not an event");
  Conversion attrs = Convert(et.Attributes, et.AdditionalAttributes, et.Prohibited, ev.Attributes);
  e["attributes"] = std::move(attrs.Fields);

  json evidence = {{"payload_included", false}};
  if (!ev.Mode.empty()) evidence["collection_mode"] = ev.Mode;
  if (!ev.SourceRecord.empty()) {
    evidence["payload_hash"] = HashEnvelope(ev.SourceRecord);
    if (ev.IncludePayload || et.Payload == "required") {
      if (et.Payload == "forbidden") return Fail("UEU_PROHIBITED_FIELD_DETECTED: payload");
      if (!ShortText(ev.SourceRecord, kMaxPayload)) {
        return Fail("UEU_SCHEMA_VALIDATION_FAILED: payload");
      }
      evidence["payload_included"] = true;
      evidence["payload"] = ev.SourceRecord;
      e["privacy"]["personal_data_included"] = true;
    }
  } else if (et.Payload == "required") {
    return Fail("UEU_SCHEMA_VALIDATION_FAILED: payload required");
  }
  if (!ev.SupportingRecord.empty()) {
    if (!ShortText(ev.SupportingRecord, kMaxSupportingRecord)) {
      return Fail("UEU_SCHEMA_VALIDATION_FAILED: supporting record reference");
    }
    evidence["supporting_record_reference"] = ev.SupportingRecord;
  }
  e["evidence"] = std::move(evidence);
  if (auto r = subject(*this, e, et, ev.SubjectKind, ev.SubjectValue); !r) return Fail(r.error());
  recordRejections(e, attrs.Rejections);
  return std::move(e);
}

LocalAccountSubject LocalAccount(std::string_view scope) {
  if (scope.starts_with("uid:")) {
    return {"unix_uid", std::string(scope.substr(4)), "user"};
  }
  if (scope.starts_with("S-1-5-21-") || scope.starts_with("S-1-12-1-")) {
    return {"windows_sid", std::string(scope), "user"};
  }
  return {"", "", std::string(scope)};
}

}  // namespace vexa::ueu
