// The doctor's two renderings of one result, and the exit status they both report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
            "needs attention: 1 failure, 1 warning (exit status 3)\n");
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
       "needs attention: 1 warning (exit status 3)"},
      {Result({failure("path.a", "open", "close"), failure("path.b", "open", "close")}), kDoctorNeedsAttention,
       "needs attention: 2 failures (exit status 3)"},
      {Result({failure("path.a", "open", "close"), warning("identity", "new", "enrol"),
               warning("last_cycle", "old", "look")}),
       kDoctorNeedsAttention, "needs attention: 1 failure, 2 warnings (exit status 3)"},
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

// Every line within 160 columns, whatever the names and details; nothing of a detail is lost on the way.
TEST(DoctorRender, TextStaysWithin160Columns) {
  const std::string xprotect = "probe.antivirus.apple_xprotect[com.apple.pkg.XProtectPlistConfigData]";
  const std::string long_detail =
      "observed (components_detected): definitions_version=1.425.311.0, healthy=true, passive_mode_enabled=false, "
      "real_time_protection_enabled=true, and a few words more so that even the widest column must wrap";
  const std::string unbreakable = "/Library/" + std::string(230, 'x') + "/\u00e9l\u00e8ve";
  const DoctorResult r = Result({
      ok("config", "loads"),
      ok(xprotect, "observed (components_detected): installed=true, version=5317"),
      ok("probe.antivirus.microsoft_defender", long_detail),
      failure("path.state_dir", "state directory " + unbreakable + " is owned by uid 501",
              "sudo chown root:wheel " + unbreakable),
  });
  const std::string text = renderDoctorText(r);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  for (const auto& line : lines) {
    size_t cols = 0;
    for (unsigned char ch : line) cols += (ch & 0xC0) != 0x80;
    EXPECT_LE(cols, 160u) << line;
    EXPECT_NE(line.back(), ' ') << "no trailing blanks: " << line;
  }
  // The long name stands alone; its detail starts the next line, in the detail column of the others.
  const size_t column = std::string("ok      probe.antivirus.microsoft_defender ").size();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "ok      config" + std::string(column - 14, ' ') + "loads");
  EXPECT_EQ(lines[2], "ok      " + xprotect);
  EXPECT_EQ(lines[3], std::string(column, ' ') + "observed (components_detected): installed=true, version=5317");
  // Read back without the layout's blanks and breaks, the text holds every detail and action whole.
  auto squeeze = [](const std::string& s) {
    std::string out;
    for (char ch : s) {
      if (ch != ' ' && ch != '\n') out += ch;
    }
    return out;
  };
  const std::string all = squeeze(text);
  EXPECT_NE(all.find(squeeze(long_detail)), std::string::npos) << text;
  EXPECT_NE(all.find(squeeze(unbreakable + "isownedbyuid501->sudochownroot:wheel" + unbreakable)), std::string::npos)
      << text;
  EXPECT_EQ(lines.back(), "needs attention: 1 failure (exit status 3)");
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
