#include "internal/ueu/producer.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>

#include "internal/crypto/hash.h"
#include "internal/ueu/canonical.h"
#include "internal/ueu/evidence_id.h"

namespace vexa::ueu {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// 2026-10-01T12:00:00.123Z
const base::Time kExampleTime = base::FromUnixNano(1790856000123000000);
const char* const kInstance = "00000000-0000-4000-8000-000000000000";

class FixedClock : public base::Clock {
 public:
  explicit FixedClock(base::Time t) : t_(t) {}
  base::Time Now() const override { return t_; }

 private:
  base::Time t_;
};

const FixedClock kClock(kExampleTime);

std::shared_ptr<const Catalogue> Shared() {
  static const auto cat = std::make_shared<const Catalogue>(VEXA());
  return cat;
}

Producer Preview() {
  Producer p;
  p.Catalogue = Shared();
  p.ApplicationID = "vexa-posture";
  p.ApplicationVersion = "0.3.0";
  p.InstanceID = kInstance;
  p.AssetType = "workstation";
  p.Platform = "darwin";
  p.Subject = {"pairwise", base::Bytes(32, 7)};
  p.Clock = &kClock;
  return p;
}

Observation DiskObservation() {
  Observation o;
  o.Check = "disk_encryption";
  o.Provider = "filevault";
  o.Scope = "startup_volume";
  o.Status = "observed";
  o.Reason = "filevault_status_observed";
  o.Facts = {{"enabled", "true"}};
  o.ObservedAt = kExampleTime;
  o.Method = "native_collector";
  o.ValidFor = 24h;
  return o;
}

Event LogLine() {
  Event e;
  e.Type = "log.line.collected";
  e.Component = "unified_log";
  e.Action = "collect";
  e.Outcome = "info";
  e.Reason = "line_matched";
  e.Time = kExampleTime - 1h;
  e.Attributes = {{"source", "system.log"}};
  return e;
}

std::string ErrorOf(const base::Result<json>& r) { return r ? "(no error)" : r.error().message(); }

TEST(Producer, DiskEncryptionExampleIsByteExact) {
  auto env = Preview().Observe(DiskObservation());
  ASSERT_TRUE(env) << env.error().message();
  const std::string id = (*env)["evidence_id"];
  EXPECT_TRUE(ValidEvidenceID(id)) << id;
  EXPECT_EQ(id.substr(0, 15), "01a0f755-f27b-7");
  (*env)["evidence_id"] = "01a0f755-f27b-7c3d-9e41-5a2b7c8d9e0f";
  auto canonical = Canonical(*env);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical,
            R"({"asset":{"asset_type":"workstation","identifier":"00000000-0000-4000-8000-000000000000","platform":"darwin"},)"
            R"("catalogue":{"id":"vexa","version":"2026.10"},)"
            R"("event":{"action":"observe","object_type":"disk_encryption","outcome":"observed","reason_code":"filevault_status_observed"},)"
            R"("event_time":"2026-10-01T12:00:00.123Z","event_type":"endpoint.disk_encryption.observed",)"
            R"("evidence":{"payload_included":false},"evidence_id":"01a0f755-f27b-7c3d-9e41-5a2b7c8d9e0f","mappings":[],)"
            R"("observation":{"facts":{"enabled":true},"method":"native_collector","scope":"startup_volume","valid_for_seconds":86400},)"
            R"("privacy":{"personal_data_included":false,"profile":"vexa-default-1","transformations":[]},)"
            R"("source":{"application_id":"vexa-posture","application_version":"0.3.0","component":"filevault","instance_id":"00000000-0000-4000-8000-000000000000"},)"
            R"("ueu_spec_version":"0.1-vexa"})");
}

TEST(Subject, Pseudonym) {
  const Subject pairwise{"pairwise", [] {
                           base::Bytes k(32);
                           for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
                           return k;
                         }()};
  auto p = pairwise.Pseudonym("unix_uid", "501");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "hmac-sha256:599187be4a077f37d90ba2296c20aacfad0aba9cc0bff990570076c9537c0117");
  EXPECT_TRUE(RE2::FullMatch(*p, "hmac-sha256:[0-9a-f]{64}"));
  const Subject public_subject{"public", pairwise.Key};
  EXPECT_EQ(*public_subject.Pseudonym("unix_uid", "501"), *p);
  EXPECT_NE(*pairwise.Pseudonym("windows_sid", "501"), *p);
  EXPECT_NE(*pairwise.Pseudonym("unix_uid", "502"), *p);
  // The separators keep kind and value apart.
  EXPECT_NE(*pairwise.Pseudonym("unix_uid5", "01"), *p);

  for (const Subject& bad : {Subject{"pairwise", base::Bytes(31, 1)}, Subject{"shared", base::Bytes(32, 1)},
                             Subject{"", base::Bytes(64, 1)}}) {
    auto r = bad.Pseudonym("unix_uid", "501");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "UEU_PRIVACY_POLICY_FAILED: no subject key");
  }
  auto key = NewPairwiseKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
}

TEST(Producer, ObserveRefusals) {
  struct Case {
    const char* name;
    std::function<void(Producer&, Observation&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"status first", [](Producer&, Observation& o) { o.Status = "unavailable"; o.Check = "nothing"; },
       "only observed states become evidence"},
      {"time before lookup", [](Producer&, Observation& o) { o.ObservedAt = {}; o.Check = "nothing"; },
       "UEU_SCHEMA_VALIDATION_FAILED: observation time missing"},
      {"unknown check", [](Producer&, Observation& o) { o.Check = "nothing"; },
       "UEU_EVENT_TYPE_UNKNOWN: endpoint.nothing.observed"},
      {"lookup before identity", [](Producer& p, Observation& o) { p.InstanceID = ""; o.Check = std::string("x"); },
       "UEU_EVENT_TYPE_UNKNOWN: endpoint.x.observed"},
      {"no instance", [](Producer& p, Observation&) { p.InstanceID = ""; },
       "UEU_CONFIGURATION_INVALID: producer identity missing"},
      {"no application", [](Producer& p, Observation&) { p.ApplicationID = ""; },
       "UEU_CONFIGURATION_INVALID: producer identity missing"},
      {"long component", [](Producer&, Observation& o) { o.Provider = std::string(257, 'c'); },
       "UEU_SCHEMA_VALIDATION_FAILED: event text too long"},
      {"bad reason", [](Producer&, Observation& o) { o.Reason = std::string(1, '\xff'); },
       "UEU_SCHEMA_VALIDATION_FAILED: event text too long"},
      {"empty scope", [](Producer&, Observation& o) { o.Scope = ""; },
       "UEU_SCHEMA_VALIDATION_FAILED: observation scope"},
      {"long scope", [](Producer&, Observation& o) { o.Scope = std::string(257, 's'); },
       "UEU_SCHEMA_VALIDATION_FAILED: observation scope"},
      {"subject forbidden", [](Producer&, Observation& o) { o.SubjectKind = "unix_uid"; o.SubjectValue = "501"; },
       "UEU_PROHIBITED_FIELD_DETECTED: subject"},
      {"no subject key",
       [](Producer& p, Observation& o) {
         o.Check = "screen_lock";
         o.SubjectValue = "501";
         p.Subject.Key.resize(31);
       },
       "UEU_PRIVACY_POLICY_FAILED: no subject key"},
  };
  for (const auto& c : cases) {
    Producer p = Preview();
    Observation o = DiskObservation();
    c.change(p, o);
    EXPECT_EQ(ErrorOf(p.Observe(o)), c.want) << c.name;
  }
}

TEST(Producer, ObserveAccepts) {
  Producer p = Preview();
  Observation o = DiskObservation();
  o.Scope = std::string(256, 's');
  o.Provider = std::string(256, 'c');
  o.Method = "";
  EXPECT_TRUE(p.Observe(o));

  // An observation without a subject value never needs the key.
  p.Subject = {};
  auto env = p.Observe(DiskObservation());
  ASSERT_TRUE(env);
  EXPECT_FALSE(env->contains("subject"));

  o = DiskObservation();
  o.Method = "";
  auto defaulted = Preview().Observe(o);
  ASSERT_TRUE(defaulted);
  EXPECT_EQ((*defaulted)["observation"]["method"], "native_query");
}

TEST(Producer, ValidForSeconds) {
  const std::pair<base::Duration, int64_t> cases[] = {
      {90min, 5400}, {500ms, 86400}, {0s, 86400}, {-5s, 86400}, {1999ms, 1}};
  for (const auto& [valid_for, want] : cases) {
    Observation o = DiskObservation();
    o.ValidFor = valid_for;
    auto env = Preview().Observe(o);
    ASSERT_TRUE(env);
    EXPECT_EQ((*env)["observation"]["valid_for_seconds"], want) << valid_for.count();
  }
}

TEST(Producer, FutureTimeClamp) {
  const std::pair<base::Time, base::Time> cases[] = {
      {kExampleTime + 2min, kExampleTime},
      {kExampleTime + 30s, kExampleTime + 30s},
      {kExampleTime + 60s, kExampleTime + 60s},
      {kExampleTime - 24h * 400, kExampleTime - 24h * 400},
  };
  for (const auto& [given, used] : cases) {
    Observation o = DiskObservation();
    o.ObservedAt = given;
    auto env = Preview().Observe(o);
    ASSERT_TRUE(env);
    EXPECT_EQ((*env)["event_time"], base::FormatRFC3339Millis(used));
    // The identifier carries the same time.
    Event e = LogLine();
    e.Time = given;
    e.SourceRecord = std::string("x");
    auto ev = Preview().Emit(e);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["event_time"], base::FormatRFC3339Millis(used));
    EXPECT_EQ(std::string((*ev)["evidence_id"]).substr(0, 13),
              evidenceIDFrom(used, {}).substr(0, 13));
  }
}

TEST(Producer, LocalAccountSubject) {
  struct Case {
    std::string scope, kind, value, replacement;
  };
  const Case cases[] = {
      {"uid:501", "unix_uid", "501", "user"},
      {"uid:", "unix_uid", "", "user"},
      {"S-1-5-21-1-2-3-1001", "windows_sid", "S-1-5-21-1-2-3-1001", "user"},
      {"S-1-12-1-4-5", "windows_sid", "S-1-12-1-4-5", "user"},
      {"S-1-5-18", "", "", "S-1-5-18"},
      {"startup_volume", "", "", "startup_volume"},
  };
  for (const auto& c : cases) {
    LocalAccountSubject s = LocalAccount(c.scope);
    EXPECT_EQ(s.Kind, c.kind) << c.scope;
    EXPECT_EQ(s.Value, c.value) << c.scope;
    EXPECT_EQ(s.Replacement, c.replacement) << c.scope;
  }

  Producer p = Preview();
  Observation o = DiskObservation();
  o.Check = "screen_lock";
  o.Provider = "loginwindow";
  o.Reason = "screen_lock_observed";
  o.Facts = {{"password", "hunter2"}, {"lock_enabled", "true"}};
  LocalAccountSubject s = LocalAccount("uid:501");
  o.Scope = s.Replacement;
  o.SubjectKind = s.Kind;
  o.SubjectValue = s.Value;
  auto env = p.Observe(o);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ((*env)["observation"]["scope"], "user");
  EXPECT_EQ((*env)["subject"],
            json({{"identifier_type", "pairwise"},
                  {"identifier", *p.Subject.Pseudonym("unix_uid", "501")}}));
  EXPECT_EQ((*env)["privacy"]["transformations"],
            json({"subject-pseudonymised", "removed:password:prohibited"}));
  EXPECT_EQ((*env)["observation"]["facts"], json({{"lock_enabled", true}}));
  // The uid itself appears nowhere (random identifiers and hashes may hold the digits "501", so look for
  // the value as a text of its own and in its scope form).
  EXPECT_EQ(env->dump().find("\"501\""), std::string::npos);
  EXPECT_EQ(env->dump().find("uid:501"), std::string::npos);

  // "uid:" alone gives no subject value and so no subject block.
  o.SubjectValue = LocalAccount("uid:").Value;
  auto none = p.Observe(o);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->contains("subject"));
}

TEST(Producer, TransformationCap) {
  auto rejected = [](int n, const char* prefix) {
    std::map<std::string, std::string> facts;
    for (int i = 0; i < n; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%s%03d", prefix, i);
      facts[name] = std::string("v");
    }
    return facts;
  };
  Observation o = DiskObservation();
  o.Check = "session_inventory";
  o.Facts = rejected(70, "f");
  auto env = Preview().Observe(o);
  ASSERT_TRUE(env);
  const json& t = (*env)["privacy"]["transformations"];
  ASSERT_EQ(t.size(), 64u);
  EXPECT_EQ(t[0], "removed:f000:undeclared");
  EXPECT_EQ(t[62], "removed:f062:undeclared");
  EXPECT_EQ(t[63], "removed:further_fields:truncated");

  o.Facts = rejected(63, "f");
  env = Preview().Observe(o);
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["privacy"]["transformations"].size(), 63u);
  EXPECT_EQ((*env)["privacy"]["transformations"][62], "removed:f062:undeclared");

  // With a subject, the pseudonymisation note comes first and the cap still holds.
  o.Check = "screen_lock";
  o.SubjectValue = "501";
  o.Facts = rejected(70, "F");  // capital letters: noted as "unnamed"
  env = Preview().Observe(o);
  ASSERT_TRUE(env);
  const json& t2 = (*env)["privacy"]["transformations"];
  ASSERT_EQ(t2.size(), 64u);
  EXPECT_EQ(t2[0], "subject-pseudonymised");
  EXPECT_EQ(t2[1], "removed:unnamed:invalid_name");
  EXPECT_EQ(t2[63], "removed:further_fields:truncated");

  o.Facts = {{"bad name", "x"}};
  env = Preview().Observe(o);
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["privacy"]["transformations"][1], "removed:unnamed:invalid_name");
}

TEST(Producer, EmitPayloadRules) {
  Producer p = Preview();

  Event e = LogLine();
  e.SourceRecord = "Oct  1 12:00:00 host sshd[1]: Accepted publickey";
  e.Mode = "events_with_lines";
  e.SupportingRecord = std::string(512, 'r');
  auto env = p.Emit(e);
  ASSERT_TRUE(env) << env.error().message();
  const json& ev = (*env)["evidence"];
  EXPECT_EQ(ev["payload_included"], true);
  EXPECT_EQ(ev["payload"], e.SourceRecord);
  EXPECT_EQ(ev["payload_hash"],
            "sha256:" + base::Hex(crypto::Sha256(e.SourceRecord)));
  EXPECT_EQ(ev["collection_mode"], "events_with_lines");
  EXPECT_EQ(ev["supporting_record_reference"], e.SupportingRecord);
  EXPECT_EQ((*env)["privacy"]["personal_data_included"], true);
  EXPECT_EQ((*env)["attributes"], json({{"source", "system.log"}}));
  EXPECT_FALSE(env->contains("observation"));

  Event forbidden;
  forbidden.Type = "evidence.collection.completed";
  forbidden.Component = "agent";
  forbidden.Action = "collect";
  forbidden.Outcome = "success";
  forbidden.Time = kExampleTime;
  forbidden.SourceRecord = "raw";
  auto hashed = p.Emit(forbidden);
  ASSERT_TRUE(hashed);
  EXPECT_EQ((*hashed)["evidence"], json({{"payload_included", false},
                                         {"payload_hash", "sha256:" + base::Hex(crypto::Sha256("raw"))}}));
  EXPECT_EQ((*hashed)["privacy"]["personal_data_included"], false);

  struct Case {
    const char* name;
    std::function<void(Event&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"payload required", [](Event& e) { e.SourceRecord = ""; },
       "UEU_SCHEMA_VALIDATION_FAILED: payload required"},
      {"payload too long", [](Event& e) { e.SourceRecord = std::string(60001, 'p'); },
       "UEU_SCHEMA_VALIDATION_FAILED: payload"},
      {"payload not UTF-8", [](Event& e) { e.SourceRecord = std::string(1, '\xff'); },
       "UEU_SCHEMA_VALIDATION_FAILED: payload"},
      {"payload forbidden",
       [](Event& e) {
         e.Type = "evidence.collection.completed";
         e.SourceRecord = "raw";
         e.IncludePayload = true;
       },
       "UEU_PROHIBITED_FIELD_DETECTED: payload"},
      {"supporting record", [](Event& e) { e.SourceRecord = std::string("x"); e.SupportingRecord = std::string(513, 'r'); },
       "UEU_SCHEMA_VALIDATION_FAILED: supporting record reference"},
      {"observation type", [](Event& e) { e.Type = "endpoint.firewall.observed"; },
       "UEU_EVENT_TYPE_UNKNOWN: not an event"},
      {"outcome", [](Event& e) { e.Outcome = "failed"; },
       "UEU_SCHEMA_VALIDATION_FAILED: outcome \"failed\""},
      {"subject forbidden", [](Event& e) { e.SourceRecord = std::string("x"); e.SubjectValue = "alice"; },
       "UEU_PROHIBITED_FIELD_DETECTED: subject"},
  };
  for (const auto& c : cases) {
    Event ev2 = LogLine();
    c.change(ev2);
    EXPECT_EQ(ErrorOf(p.Emit(ev2)), c.want) << c.name;
  }
  Event big = LogLine();
  big.SourceRecord = std::string(60000, 'p');
  EXPECT_TRUE(p.Emit(big));
}

TEST(Producer, SubjectPolicies) {
  // A catalogue whose types require a subject, and one observation check of the event class.
  auto cat = std::make_shared<Catalogue>(*Shared());
  EventType required = cat->EventTypes.at("user.authenticated");
  required.Subject = "required";
  cat->EventTypes["user.required"] = required;
  EventType event_check = required;
  event_check.Subject = "optional";
  cat->EventTypes["endpoint.odd.observed"] = event_check;
  Producer p = Preview();
  p.Catalogue = cat;

  Event e;
  e.Type = "user.required";
  e.Outcome = "success";
  e.Time = kExampleTime;
  e.Attributes = {{"username", "alice"}, {"method", "password"}};
  EXPECT_EQ(ErrorOf(p.Emit(e)), "UEU_SCHEMA_VALIDATION_FAILED: subject required");
  e.SubjectKind = "username";
  e.SubjectValue = "alice";
  auto env = p.Emit(e);
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["privacy"]["transformations"],
            json({"subject-pseudonymised", "removed:username:prohibited"}));
  EXPECT_EQ(env->dump().find("alice"), std::string::npos);
  // The kind alone never produces a subject.
  e.Type = "user.authenticated";
  e.SubjectValue = "";
  env = p.Emit(e);
  ASSERT_TRUE(env);
  EXPECT_FALSE(env->contains("subject"));

  Observation o = DiskObservation();
  o.Check = "odd";
  EXPECT_EQ(ErrorOf(p.Observe(o)), "UEU_EVENT_TYPE_UNKNOWN: not an observation");
}

}  // namespace
}  // namespace vexa::ueu
