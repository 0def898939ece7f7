#include "internal/ueu/otlp.h"

#include <gtest/gtest.h>

#include "internal/crypto/hash.h"
#include "internal/ueu/key_id.h"
#include "internal/ueu/manifest.h"
#include "internal/ueu/producer.h"
#include "internal/ueu/testdata/keys.h"

namespace vexa::ueu {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const base::Time kExampleTime = base::FromUnixNano(1790856000123000000);  // 2026-10-01T12:00:00.123Z

class FixedClock : public base::Clock {
 public:
  base::Time Now() const override { return kExampleTime + 1s; }
};

// Seals the disk-encryption example envelope of the preview producer, with a fixed identifier.
Sealed ExampleRecord(Chain& chain, std::string outcome = "observed") {
  static const FixedClock clock;
  Producer p;
  p.Catalogue = std::make_shared<const Catalogue>(VEXA());
  p.ApplicationID = "vexa-posture";
  p.ApplicationVersion = "0.3.0";
  p.InstanceID = testdata::kAgentID;
  p.AssetType = "workstation";
  p.Platform = "darwin";
  p.Clock = &clock;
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
  json env = *p.Observe(o);
  env["evidence_id"] = "01a0f755-f27b-7c3d-9e41-5a2b7c8d9e0f";
  env["event"]["outcome"] = outcome;  // only for the severity cases
  return *Seal(env, testdata::kAgentID, chain, kExampleTime + 1s);
}

std::string AttrValue(const json& attrs, const std::string& key) {
  for (const auto& a : attrs) {
    if (a["key"] == key) return a["value"]["stringValue"];
  }
  return "(absent)";
}

TEST(OTLPRequest, ExampleLogRecord) {
  Chain chain;
  Sealed s = ExampleRecord(chain);
  auto doc = OTLPRequest("vexa-posture", "0.3.0", testdata::kAgentID, "", std::nullopt, "", {s});
  ASSERT_TRUE(doc);
  json d = json::parse(*doc);
  json record = d["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0];
  const std::string body = record["body"]["stringValue"];
  EXPECT_EQ(body, s.Canonical);
  EXPECT_EQ(HashEnvelope(body), s.Hash);
  record["body"]["stringValue"] = "…the canonical envelope…";
  EXPECT_EQ(record, json::parse(
      R"({"attributes":[{"key":"event.name","value":{"stringValue":"endpoint.disk_encryption.observed"}},{"key":"ueu.spec_version","value":{"stringValue":"0.1-vexa"}},{"key":"ueu.evidence_id","value":{"stringValue":"01a0f755-f27b-7c3d-9e41-5a2b7c8d9e0f"}}],"body":{"stringValue":"…the canonical envelope…"},"severityNumber":9,"timeUnixNano":"1790856000123000000"})"));
  EXPECT_TRUE(d["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]["timeUnixNano"].is_string());

  // Without a manifest the resource holds exactly the three fixed attributes.
  const json& attrs = d["resourceLogs"][0]["resource"]["attributes"];
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0], stringAttr("service.name", "vexa-posture"));
  EXPECT_EQ(attrs[1], stringAttr("service.version", "0.3.0"));
  EXPECT_EQ(attrs[2], stringAttr("ueu.producer.instance_id", testdata::kAgentID));
  EXPECT_EQ(d["resourceLogs"][0]["scopeLogs"][0]["scope"],
            json({{"name", "vexa-posture"}, {"version", "0.3.0"}}));
}

TEST(OTLPRequest, SignedBatchOfThree) {
  Chain chain;
  std::vector<Sealed> batch = {ExampleRecord(chain, "observed"), ExampleRecord(chain, "failure"),
                               ExampleRecord(chain, "success")};
  const std::string key_id = KeyID(testdata::kAgentID, testdata::PublicKey());
  std::string manifest = *Manifest(testdata::kAgentID, key_id, kExampleTime, batch);
  std::string signature = *SignManifest(testdata::Seed(), manifest);
  auto doc = OTLPRequest("vexa-posture", "0.3.0", testdata::kAgentID, key_id, manifest, signature,
                         batch);
  ASSERT_TRUE(doc);
  json d = json::parse(*doc);
  ASSERT_EQ(d["resourceLogs"].size(), 1u);
  ASSERT_EQ(d["resourceLogs"][0]["scopeLogs"].size(), 1u);
  const json& records = d["resourceLogs"][0]["scopeLogs"][0]["logRecords"];
  ASSERT_EQ(records.size(), 3u);
  const int severities[] = {9, 13, 9};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i]["body"]["stringValue"], batch[i].Canonical);
    EXPECT_EQ(records[i]["severityNumber"], severities[i]);
    const std::string t = records[i]["timeUnixNano"];
    EXPECT_TRUE(t.ends_with("000000")) << t;
  }
  const json& attrs = d["resourceLogs"][0]["resource"]["attributes"];
  ASSERT_EQ(attrs.size(), 6u);
  EXPECT_EQ(attrs[3]["key"], "ueu.batch.manifest");
  EXPECT_EQ(AttrValue(attrs, "ueu.batch.manifest"), manifest);
  EXPECT_EQ(AttrValue(attrs, "ueu.batch.signature"), signature);
  EXPECT_EQ(AttrValue(attrs, "ueu.batch.key_id"), key_id);

  // An empty manifest is still a manifest; an empty batch has an empty record list.
  auto empty = OTLPRequest("s", "v", "i", "k", std::string(), "", {});
  ASSERT_TRUE(empty);
  json e = json::parse(*empty);
  EXPECT_EQ(e["resourceLogs"][0]["resource"]["attributes"].size(), 6u);
  EXPECT_EQ(e["resourceLogs"][0]["scopeLogs"][0]["logRecords"], json::array());
}

// The whole document equals the same structure built as a tree, member for member.
TEST(OTLPRequest, WholeDocumentStructure) {
  Chain chain;
  std::vector<Sealed> batch = {ExampleRecord(chain, "failure"), ExampleRecord(chain, "info")};
  batch[1].EvidenceID = "id with \"quotes\" and \x01 control";
  auto doc = OTLPRequest("svc", "1.2", "inst", "kid", std::string("{\"m\":1}"), "sig", batch);
  ASSERT_TRUE(doc);
  json records = json::array();
  for (const Sealed& s : batch) {
    records.push_back({{"timeUnixNano", "1790856000123000000"},
                       {"severityNumber", Severity(s.Outcome)},
                       {"body", {{"stringValue", s.Canonical}}},
                       {"attributes", json::array({stringAttr("event.name", s.EventType),
                                                   stringAttr("ueu.spec_version", "0.1-vexa"),
                                                   stringAttr("ueu.evidence_id", s.EvidenceID)})}});
  }
  json want = {{"resourceLogs",
                json::array({{{"resource",
                               {{"attributes",
                                 json::array({stringAttr("service.name", "svc"),
                                              stringAttr("service.version", "1.2"),
                                              stringAttr("ueu.producer.instance_id", "inst"),
                                              stringAttr("ueu.batch.manifest", "{\"m\":1}"),
                                              stringAttr("ueu.batch.signature", "sig"),
                                              stringAttr("ueu.batch.key_id", "kid")})}}},
                              {"scopeLogs",
                               json::array({{{"scope", {{"name", "svc"}, {"version", "1.2"}}},
                                             {"logRecords", records}}})}}})}};
  EXPECT_EQ(json::parse(*doc), want);
}

TEST(OTLPRequest, WriterFailureGivesNoDocument) {
  Sealed bad;
  bad.EvidenceID = std::string(1, '\xff');
  auto doc = OTLPRequest("svc", "1", "i", "k", std::nullopt, "", {bad});
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "cannot write log export document: invalid UTF-8");
}

TEST(Severity, Outcomes) {
  EXPECT_EQ(Severity("failure"), 13);
  for (const char* o : {"success", "info", "observed", "unknown", ""}) EXPECT_EQ(Severity(o), 9) << o;
}

}  // namespace
}  // namespace vexa::ueu
