// The doctor's two renderings of one result, and the exit status they both report.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/admin/doctor_checks.h"

namespace vexa::admin {
namespace {

DoctorResult Result(std::vector<DoctorCheck> checks, bool read = true) {
  DoctorResult r;
  r.config_path = "/etc/vexa.json";
  r.config_read = read;
  r.checks = std::move(checks);
  return r;
}

TEST(DoctorRender, TextAlignsNamesAndSummarises) {
  const DoctorResult r = Result({ok("config", "loads"), warning("queue.records", "half full", "deliver"),
                                 failure("path.x", "open", "sudo chmod 600 x"), skipped("launchd.job", "no launchctl")});
  EXPECT_EQ(renderDoctorText(r),
            "vexa-posture doctor: /etc/vexa.json\n"
            "ok      config        loads\n"
            "warning queue.records half full -> deliver\n"
            "failure path.x        open -> sudo chmod 600 x\n"
            "skipped launchd.job   no launchctl\n"
            "needs attention: 1 failures, 1 warnings (exit status 3)\n");
  EXPECT_EQ(r.ExitStatus(), kDoctorNeedsAttention);
}

TEST(DoctorRender, ExitStatusAndItsSummaryLine) {
  struct Case {
    DoctorResult result;
    int status;
    std::string last_line;
  } cases[] = {
      {Result({ok("config", "loads"), skipped("queue.store", "held")}), kDoctorHealthy, "healthy (exit status 0)"},
      {Result({failure("config", "unreadable", "install it")}, false), kDoctorConfigUnreadable,
       "the configuration cannot be read (exit status 1)"},
      {Result({ok("config", "loads")}, false), kDoctorConfigUnreadable,
       "the configuration cannot be read (exit status 1)"},
      {Result({warning("identity", "not enrolled", "enrol")}), kDoctorNeedsAttention,
       "needs attention: 0 failures, 1 warnings (exit status 3)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.ExitStatus(), c.status) << c.last_line;
    const std::string text = renderDoctorText(c.result);
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), c.last_line + "\n");
    const auto doc = nlohmann::json::parse(renderDoctorJSON(c.result));
    EXPECT_EQ(doc["exit_status"], c.status);
    EXPECT_EQ(doc["healthy"], c.status == kDoctorHealthy);
  }
}

TEST(DoctorRender, JSONForScripts) {
  const DoctorResult r = Result({ok("config", "loads"), warning("probe.x", "said \"\xff\"", "look")});
  EXPECT_EQ(renderDoctorJSON(r),
            "{\n"
            "  \"config\": \"/etc/vexa.json\",\n"
            "  \"exit_status\": 3,\n"
            "  \"healthy\": false,\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"name\": \"config\",\n"
            "      \"result\": \"ok\",\n"
            "      \"detail\": \"loads\",\n"
            "      \"action\": null\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"probe.x\",\n"
            "      \"result\": \"warning\",\n"
            "      \"detail\": \"said \\\"\xEF\xBF\xBD\\\"\",\n"  // a byte that is not UTF-8 becomes U+FFFD
            "      \"action\": \"look\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

}  // namespace
}  // namespace vexa::admin
