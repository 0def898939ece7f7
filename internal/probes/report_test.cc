#include "internal/probes/report.h"

#include <gtest/gtest.h>

namespace vexa::probes {
namespace {

class FixedClock : public base::Clock {
 public:
  explicit FixedClock(base::Time t) : t_(t) {}
  base::Time Now() const override { return t_; }

 private:
  base::Time t_;
};

// 2026-12-16T08:00:00.12Z
const FixedClock kClock(base::FromUnixNano(1797408000'120000000));

TEST(Report, WritesTheExactIndentedForm) {
  std::vector<Observation> list = {
      observed("firewall", "macos_pf", "host", "packet_filter_state_observed",
               FactMap{{"enabled", "true"}, {"b_note", "<a&b>"}, {"a", ""}}),
      unavailable("disk_encryption", "filevault"),
  };
  Report r = NewReport(list, true, kClock);
  EXPECT_EQ(reportJSON(r),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"agent_version\": \"0.3.0\",\n"
            "  \"platform\": \"darwin\",\n"
            "  \"observed_at\": \"2026-12-16T08:00:00.12Z\",\n"
            "  \"observations\": [\n"
            "    {\n"
            "      \"version\": 1,\n"
            "      \"check\": \"firewall\",\n"
            "      \"provider\": \"macos_pf\",\n"
            "      \"scope\": \"host\",\n"
            "      \"status\": \"observed\",\n"
            "      \"reason\": \"packet_filter_state_observed\",\n"
            "      \"facts\": {\n"
            "        \"a\": \"\",\n"
            "        \"b_note\": \"\\u003ca\\u0026b\\u003e\",\n"
            "        \"enabled\": \"true\"\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"diagnostics\": [\n"
            "    {\n"
            "      \"version\": 1,\n"
            "      \"check\": \"disk_encryption\",\n"
            "      \"provider\": \"filevault\",\n"
            "      \"scope\": \"host\",\n"
            "      \"status\": \"unknown\",\n"
            "      \"reason\": \"query_unavailable\",\n"
            "      \"facts\": {}\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(Report, EmptyCollectionHasEmptyObservationsAndNoDiagnostics) {
  const std::string want =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"agent_version\": \"0.3.0\",\n"
      "  \"platform\": \"darwin\",\n"
      "  \"observed_at\": \"2026-12-16T08:00:00.12Z\",\n"
      "  \"observations\": []\n"
      "}\n";
  EXPECT_EQ(reportJSON(NewReport({}, false, kClock)), want);
  EXPECT_EQ(reportJSON(NewReport({}, true, kClock)), want);
  // Only observed findings and no diagnostics flag: still no member.
  EXPECT_EQ(reportJSON(NewReport({unavailable("firewall", "macos_application_firewall")}, false, kClock)), want);
}

TEST(Report, KeepsValidObservationsInOrderAndDropsInvalidOnes) {
  Observation bad = observed("Firewall", "macos_pf", "host", "r", {});
  Observation bad_unknown = unavailable("firewall", "Bad");
  Observation a = observed("antivirus", "apple_xprotect", "com.apple.pkg.XProtectPayloads", "components_detected",
                           FactMap{{"installed", "true"}});
  Observation b = observed("disk_encryption", "filevault", "startup_volume", "filevault_status_observed", {});
  Observation u = unavailable("automatic_updates", "macos_software_update");

  Report without = NewReport({bad, a, u, bad_unknown, b}, false, kClock);
  ASSERT_EQ(without.Observations.size(), 2u);
  EXPECT_EQ(without.Observations[0].Check, "antivirus");
  EXPECT_EQ(without.Observations[1].Check, "disk_encryption");
  EXPECT_TRUE(without.Diagnostics.empty());

  Report with = NewReport({bad, a, u, bad_unknown, b}, true, kClock);
  EXPECT_EQ(with.Observations.size(), 2u);
  ASSERT_EQ(with.Diagnostics.size(), 1u);
  EXPECT_EQ(with.Diagnostics[0].Check, "automatic_updates");
  EXPECT_EQ(with.ObservedAt, kClock.Now());
}

TEST(Report, AbsentFactsAreWrittenAsNull) {
  Observation o = observed("firewall", "macos_pf", "host", "r", {});
  o.Facts.reset();
  const std::string json = reportJSON(NewReport({o}, false, kClock));
  EXPECT_NE(json.find("\"facts\": null\n"), std::string::npos) << json;
}

TEST(Report, ConstructorsFollowTheModel) {
  Observation u = unavailable("screen_lock", "macos_screensaver");
  EXPECT_EQ(u.Scope, "host");
  EXPECT_EQ(u.Status, "unknown");
  EXPECT_EQ(u.Reason, "query_unavailable");
  ASSERT_TRUE(u.Facts.has_value());
  EXPECT_TRUE(u.Facts->empty());
  Observation o = observed("screen_lock", "macos_screensaver", "uid:501", "why", FactMap{{"k", "v"}});
  EXPECT_EQ(o.Version, 1);
  EXPECT_EQ(o.Status, "observed");
  EXPECT_EQ(o.Reason, "why");
  EXPECT_EQ(o.Facts, (FactMap{{"k", "v"}}));
}

TEST(Report, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain é ✓", "\"plain é ✓\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<&>", "\"\\u003c\\u0026\\u003e\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"bad\xff\xC0\xAF" "end", "\"bad\\ufffd\\ufffd\\ufffdend\""},         // invalid and overlong bytes
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},                      // a surrogate
      {"\xF0\x9F\x98\x80 \xE2\x82", "\"\xF0\x9F\x98\x80 \\ufffd\\ufffd\""},  // emoji, then a cut sequence
  };
  for (const auto& c : cases) {
    std::string out;
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Report, WriteFailureIsAnError) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  auto r = WriteReport(full, NewReport({}, false, kClock));
  std::fclose(full);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("write report"), std::string::npos);
}

}  // namespace
}  // namespace vexa::probes
