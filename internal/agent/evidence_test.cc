#include "internal/agent/evidence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agentauth/identity.h"
#include "internal/probes/report.h"
#include "internal/posturemodel/observation.h"

namespace vexa::agent {
namespace {

using posturemodel::Observation;

const base::Time kAt = base::FromUnixNano(1790856000123000000);  // 2026-10-01T12:00:00.123Z

ueu::Producer TestProducer() {
  auto id = agentauth::New("https://vexa.example/v1/otlp/logs");
  EXPECT_TRUE(id.has_value());
  id->AgentID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  id->SubjectType = "pairwise";  // as the enrolment grant sets it
  auto p = producer(*id);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return *p;
}

const nlohmann::json& Attrs(const std::vector<nlohmann::json>& envs) { return envs.back()["attributes"]; }

TEST(Envelopes, ClosingEventSummarisesTheCycle) {
  Observation fv = probes::observed("disk_encryption", "filevault", "startup_volume", "filevault_status_observed",
                            {{"enabled", "true"}});
  Observation alf = probes::observed("firewall", "alf", "host", "alf_state_observed", {{"enabled", "false"}});
  Observation pf_missing = probes::unavailable("firewall", "pf");
  Observation av_missing = probes::unavailable("antivirus", "xprotect");
  Observation invalid = probes::unavailable("antivirus", "Bad Provider");  // fails validation: no trace at all
  Observation bad_status = fv;
  bad_status.Status = "maybe";

  struct Case {
    std::string name;
    std::vector<Observation> all;
    size_t envelopes;
    std::map<std::string, std::string> attrs;  // texts as the closing event carries them
  };
  const Case cases[] = {
      {"empty", {}, 1,
       {{"checks_attempted", ""}, {"checks_observed", ""}, {"checks_unavailable", ""},
        {"probes_unavailable", ""}, {"checks_attempted_count", "0"}, {"checks_observed_count", "0"}}},
      {"invalid observations leave no trace", {invalid, bad_status}, 1,
       {{"checks_attempted", ""}, {"probes_unavailable", ""}, {"checks_attempted_count", "0"}}},
      {"unavailable probe", {av_missing}, 1,
       {{"checks_attempted", "antivirus"}, {"checks_observed", ""}, {"checks_unavailable", "antivirus"},
        {"probes_unavailable", "antivirus/xprotect"}, {"checks_attempted_count", "1"},
        {"checks_observed_count", "0"}}},
      {"one check observed by one provider and not by another", {alf, pf_missing, fv, av_missing}, 3,
       {{"checks_attempted", "antivirus,disk_encryption,firewall"},
        {"checks_observed", "disk_encryption,firewall"},
        {"checks_unavailable", "antivirus"},
        {"probes_unavailable", "antivirus/xprotect,firewall/pf"},
        {"checks_attempted_count", "3"},
        {"checks_observed_count", "2"}}},
  };
  const ueu::Producer p = TestProducer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto envs = Envelopes(c.all, kAt, p);
    ASSERT_TRUE(envs.has_value()) << envs.error().message();
    ASSERT_EQ(envs->size(), c.envelopes);
    const auto& closing = envs->back();
    EXPECT_EQ(closing["event_type"], "evidence.collection.completed");
    EXPECT_EQ(closing["source"]["component"], "native_posture");
    EXPECT_EQ(closing["event"]["action"], "collect");
    EXPECT_EQ(closing["event"]["outcome"], "info");
    EXPECT_EQ(closing["event_time"], "2026-10-01T12:00:00.123Z");
    const auto& attrs = Attrs(*envs);
    EXPECT_EQ(attrs["collector"], "native_posture");
    for (const auto& [name, text] : c.attrs) {
      // An empty text becomes no attribute at all in the envelope.
      if (!attrs.contains(name)) {
        EXPECT_EQ(text, "") << name;
        continue;
      }
      const auto& v = attrs[name];
      std::string got;
      if (v.is_array()) {
        for (size_t i = 0; i < v.size(); ++i) got += (i ? "," : "") + v[i].get<std::string>();
      } else if (v.is_number()) {
        got = std::to_string(v.get<int64_t>());
      } else {
        got = v.get<std::string>();
      }
      EXPECT_EQ(got, text) << name;
    }
    // Observation envelopes come first, in list order, all with the one observation time.
    for (size_t i = 0; i + 1 < envs->size(); ++i) {
      EXPECT_EQ((*envs)[i]["event_time"], "2026-10-01T12:00:00.123Z");
      EXPECT_EQ((*envs)[i]["observation"]["method"], "native_collector");
      EXPECT_EQ((*envs)[i]["observation"]["valid_for_seconds"], 86400);
    }
  }
}

TEST(Envelopes, ObservationOrderAndLocalAccountSubject) {
  Observation lock = probes::observed("screen_lock", "loginwindow", "uid:501", "screen_lock_observed",
                              {{"require_password", "true"}});
  Observation fv = probes::observed("disk_encryption", "filevault", "startup_volume", "filevault_status_observed",
                            {{"enabled", "true"}});
  auto envs = Envelopes({lock, fv}, kAt, TestProducer());
  ASSERT_TRUE(envs.has_value()) << envs.error().message();
  ASSERT_EQ(envs->size(), 3u);
  EXPECT_EQ((*envs)[0]["event_type"], "endpoint.screen_lock.observed");
  EXPECT_EQ((*envs)[0]["observation"]["scope"], "user");
  EXPECT_EQ((*envs)[0]["subject"]["identifier_type"], "pairwise");
  EXPECT_EQ((*envs)[0]["privacy"]["transformations"][0], "subject-pseudonymised");
  EXPECT_EQ((*envs)[1]["event_type"], "endpoint.disk_encryption.observed");
  EXPECT_FALSE((*envs)[1].contains("subject"));
}

TEST(Envelopes, ProducerRefusalAbandonsTheWholeList) {
  Observation fv = probes::observed("disk_encryption", "filevault", "startup_volume", "ok", {{"enabled", "true"}});
  Observation person = probes::observed("disk_encryption", "filevault", "uid:501", "ok", {{"enabled", "true"}});
  auto envs = Envelopes({fv, person}, kAt, TestProducer());
  ASSERT_FALSE(envs.has_value());
  EXPECT_EQ(envs.error().message(), "disk_encryption/filevault: UEU_PROHIBITED_FIELD_DETECTED: subject");

  ueu::Producer nameless = TestProducer();
  nameless.InstanceID.clear();
  auto closing = Envelopes({}, kAt, nameless);
  ASSERT_FALSE(closing.has_value());
  EXPECT_EQ(closing.error().message(), "UEU_CONFIGURATION_INVALID: producer identity missing");
}

TEST(Producer, FromIdentity) {
  auto id = agentauth::New("https://vexa.example/v1/otlp/logs");
  ASSERT_TRUE(id.has_value());
  id->AgentID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  auto p = producer(*id);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->InstanceID, id->AgentID);
  EXPECT_EQ(p->AssetType, "workstation");
  EXPECT_EQ(p->ApplicationID, "vexa-posture");
  EXPECT_EQ(p->ApplicationVersion, "0.3.0");
  EXPECT_EQ(p->Platform, "darwin");
  EXPECT_EQ(p->Subject.Key.size(), 32u);
  id->AssetType = "server";
  EXPECT_EQ(producer(*id)->AssetType, "server");

  id->SubjectType = "public";
  id->SubjectKey = "";
  auto refused = producer(*id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "subject key unavailable");
}

TEST(Preview, ThrowAwayProducerAndFreshIdentifiers) {
  Observation lock = probes::observed("screen_lock", "loginwindow", "uid:501", "screen_lock_observed",
                              {{"require_password", "true"}});
  auto a = Preview({lock});
  auto b = Preview({lock});
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0]["source"]["instance_id"], "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ((*a)[0]["asset"]["asset_type"], "workstation");
  EXPECT_NE((*a)[0]["evidence_id"], (*b)[0]["evidence_id"]);
  EXPECT_NE((*a)[0]["subject"]["identifier"], (*b)[0]["subject"]["identifier"]);  // a new key each call
  EXPECT_EQ(Attrs(*a)["run_id"].get<std::string>().size(), 22u);
  EXPECT_NE(Attrs(*a)["run_id"], Attrs(*b)["run_id"]);
}

TEST(EnvelopesJSON, IndentedSortedAndEscaped) {
  std::vector<nlohmann::json> list = {
      nlohmann::json::parse(R"({"b":[],"a":{"x":"<&>","n":7,"t":true},"c":{},"l":["p",null]})")};
  EXPECT_EQ(envelopesJSON(list),
            "[\n"
            "  {\n"
            "    \"a\": {\n"
            "      \"n\": 7,\n"
            "      \"t\": true,\n"
            "      \"x\": \"\\u003c\\u0026\\u003e\"\n"
            "    },\n"
            "    \"b\": [],\n"
            "    \"c\": {},\n"
            "    \"l\": [\n"
            "      \"p\",\n"
            "      null\n"
            "    ]\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(envelopesJSON({}), "[]\n");
}

}  // namespace
}  // namespace vexa::agent
