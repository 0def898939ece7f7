// Runs the real vexa-posture program the way an administrator would and checks what it prints and how it
// exits. On this test machine none of the macOS tools exist, so the report is empty and the three probes
// that always report appear as unavailable under the diagnostics.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/process.h"

namespace {

using vexa::base::ProcessResult;

struct Outcome {
  ProcessResult r;
  std::string out;  // standard output only
  std::string all;  // standard output and standard error
};

Outcome Posture(const std::vector<std::string>& args) {
  vexa::base::ProcessSpec spec;
  spec.executable = VEXA_POSTURE_BIN;
  spec.argv = {"vexa-posture"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {"PATH=/usr/bin:/bin", "HOME=/root"};
  Outcome run;
  auto r = vexa::base::RunProcess(vexa::base::Context(), spec);
  EXPECT_TRUE(r.has_value() && r->started);
  run.out = r ? r->output : "";
  spec.merge_stderr = true;
  auto merged = vexa::base::RunProcess(vexa::base::Context(), spec);
  EXPECT_TRUE(merged.has_value() && merged->started);
  run.r = *merged;
  run.all = merged->output;
  EXPECT_EQ(r->exit_code, merged->exit_code);
  return run;
}

TEST(VexaPosture, NoArgumentsPrintsTheReport) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"once"}, {"-config", "/nonexistent.json"}}) {
    Outcome run = Posture(args);
    EXPECT_EQ(run.r.exit_code, 0);
    auto doc = nlohmann::json::parse(run.out);
    EXPECT_EQ(doc["schema_version"], 1);
    EXPECT_EQ(doc["agent_version"], "0.3.0");
    EXPECT_EQ(doc["platform"], "darwin");
    EXPECT_EQ(doc["observations"], nlohmann::json::array());
    EXPECT_FALSE(doc.contains("diagnostics"));
    EXPECT_NE(run.out.find("  \"observations\": []\n}\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.all.find("vexa-posture"), std::string::npos) << run.all;  // nothing on standard error
  }
}

TEST(VexaPosture, DiagnosticsListTheUnavailableProbes) {
  Outcome run = Posture({"-diagnostics"});
  EXPECT_EQ(run.r.exit_code, 0);
  auto doc = nlohmann::json::parse(run.out);
  std::vector<std::string> got;
  for (const auto& o : doc["diagnostics"]) {
    got.push_back(o["check"].get<std::string>() + "/" + o["provider"].get<std::string>());
    EXPECT_EQ(o["status"], "unknown");
    EXPECT_EQ(o["reason"], "query_unavailable");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"disk_encryption/filevault", "firewall/macos_application_firewall",
                                           "automatic_updates/macos_software_update"}));
}

TEST(VexaPosture, ExitStatusesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
    bool usage;
  } cases[] = {
      {{"-command", "Report"}, 1, "vexa-posture: unknown command", false},
      {{"-command=service"}, 1, "vexa-posture: service command is Windows only; use launchd on macOS", false},
      {{"-h"}, 0, "Usage of vexa-posture:", true},
      {{"-help"}, 0, "Usage of vexa-posture:", true},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus", true},
      {{"-diagnostics=maybe"}, 2, "invalid boolean value \"maybe\" for -diagnostics: parse error", true},
      {{"-command"}, 2, "flag needs an argument: -command", true},
      {{"-log", "vexa.log"}, 2, "invalid value \"vexa.log\" for flag -log: log path must be absolute", true},
  };
  for (const auto& c : cases) {
    Outcome run = Posture(c.args);
    EXPECT_TRUE(run.r.exited);
    EXPECT_EQ(run.r.exit_code, c.status) << c.first_line;
    EXPECT_EQ(run.out, "") << c.first_line;
    EXPECT_EQ(run.all.substr(0, run.all.find('\n')), c.first_line);
    EXPECT_EQ(run.all.find("-diagnostics\n    \tinclude unavailable probes in local report") != std::string::npos,
              c.usage)
        << run.all;
  }
}

}  // namespace
