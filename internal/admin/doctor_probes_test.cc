// The doctor's probe lines: one per probe, always, and for a probe without a finding the runner's own
// reason, weighed as on a Mac wherever the Mac's tools are; and its launchd line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "internal/admin/doctor.h"
#include "internal/admin/doctor_checks.h"

namespace vexa::admin {
namespace {

// Answers each tool (by its whole command line, else by its path) with one outcome and its trace, as the
// local runner describes a run; tools without an outcome do not exist.
class OutcomeRunner : public probes::Runner {
 public:
  struct Outcome {
    std::optional<std::string> output;  // success with this output
    base::Error error;
    probes::RunTrace trace;
  };
  std::map<std::string, Outcome> tools;
  std::map<std::string, base::Result<std::string>> files;  // protected files; others do not exist

  base::Result<std::string> Run(const base::Context& ctx, const std::string& path,
                                const std::vector<std::string>& args, std::string_view input) override {
    probes::RunTrace trace;
    return RunTraced(ctx, path, args, input, trace);
  }
  base::Result<std::string> RunTraced(const base::Context&, const std::string& path,
                                      const std::vector<std::string>& args, std::string_view,
                                      probes::RunTrace& trace) override {
    std::string command = path;
    for (const auto& a : args) command += " " + a;
    auto it = tools.find(command);
    if (it == tools.end()) it = tools.find(path);
    if (it == tools.end()) return base::Fail(base::Error::FromErrno(path, ENOENT));
    trace = it->second.trace;
    if (it->second.output) return *it->second.output;
    return base::Fail(it->second.error);
  }
  base::Result<std::string> ReadProtectedFile(const base::Context&, const std::string& path) override {
    if (auto it = files.find(path); it != files.end()) return it->second;
    return base::Fail(base::Error::FromErrno(path, ENOENT));
  }
  std::optional<std::string> AccountName(uint32_t) override { return std::nullopt; }
};

OutcomeRunner::Outcome Exited(int status, std::string stderr_text) {
  OutcomeRunner::Outcome o;
  o.error = base::Error("native query x exited with status " + std::to_string(status));
  o.trace.started = o.trace.exited = true;
  o.trace.exit_code = status;
  o.trace.error_output = std::move(stderr_text);
  o.trace.error_collected = true;
  return o;
}

OutcomeRunner::Outcome Untrusted(std::string refusal) {
  OutcomeRunner::Outcome o;
  o.error = base::Error("untrusted native executable path");
  o.trace.refusal = std::move(refusal);
  return o;
}

OutcomeRunner::Outcome TimedOut(const std::string& tool) {
  OutcomeRunner::Outcome o;
  o.error = base::Error("native query " + tool + " timed out");
  o.trace.started = o.trace.timed_out = true;
  o.trace.duration = std::chrono::seconds(30);
  return o;
}

OutcomeRunner::Outcome Signalled(const std::string& tool, int signal) {
  OutcomeRunner::Outcome o;
  o.error = base::Error("native query " + tool + " exited with status -1");
  o.trace.started = true;
  o.trace.term_signal = signal;
  return o;
}

std::map<std::string, DoctorCheck> ProbeLines(OutcomeRunner& runner, bool mac) {
  DoctorEnv env;
  env.platform.mac = mac;
  const DoctorResult r = runDoctor(base::Context(), "/nonexistent/vexa/config.json", runner, env);
  std::map<std::string, DoctorCheck> lines;
  for (const auto& c : r.checks) {
    if (c.name.rfind("probe.", 0) == 0) lines[c.name] = c;
  }
  return lines;
}

std::string HostName() {
  char host[256] = {};
  return ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : "";
}

TEST(DoctorProbeLines, RunnerOutcomesGiveTheReasonAndItsWeight) {
  using Level = DoctorCheck::Level;
  const std::string defender = "probe.antivirus.microsoft_defender";
  const std::string filevault = "probe.disk_encryption.filevault";
  const std::string pf = "probe.firewall.macos_pf";
  const std::string host = HostName();
  const std::string long_line(300, 'e');

  const OutcomeRunner::Outcome untrusted = Untrusted("/Applications is writable by group or others (mode 0775)");
  const OutcomeRunner::Outcome timed_out = TimedOut("pfctl");
  const OutcomeRunner::Outcome signalled = Signalled("pfctl", 9);
  OutcomeRunner::Outcome over_limit;
  over_limit.error = base::Error("native query pfctl could not start");
  over_limit.trace.started = over_limit.trace.exited = true;
  over_limit.trace.exit_code = 0;
  over_limit.trace.output_over_limit = true;

  struct Case {
    std::string label;
    std::string tool;  // "" : no tool at all
    std::optional<OutcomeRunner::Outcome> outcome;
    bool mac;
    std::string line;
    Level level;
    std::string detail;  // a part of the line's detail
  } cases[] = {
      {"optional product missing on a Mac", "", {}, true, defender, Level::kOk, "not installed"},
      {"optional product missing elsewhere", "", {}, false, defender, Level::kSkipped, "not installed"},
      {"every Mac's tool missing", "", {}, true, filevault, Level::kWarning,
       "/usr/bin/fdesetup not installed (it does not exist)"},
      {"every Mac's tool missing elsewhere", "", {}, false, filevault, Level::kSkipped, "not installed"},
      {"untrusted, on a Mac", "/usr/local/bin/mdatp", untrusted, true, defender, Level::kWarning,
       "refused as untrusted: /Applications is writable by group or others (mode 0775)"},
      {"untrusted counts anywhere", "/usr/local/bin/mdatp", untrusted, false, defender, Level::kWarning,
       "refused as untrusted"},
      {"exit 1 with the first line of its message", "/usr/bin/fdesetup",
       Exited(1, "\n  Error: cannot reach " + host + " now  \nsecond line\n"), true, filevault, Level::kWarning,
       "exit status 1: Error: cannot reach " + (host.size() >= 2 ? "<host-name>" : host) + " now"},
      {"the message is cut at 200 bytes", "/usr/bin/fdesetup", Exited(3, long_line), true, filevault, Level::kWarning,
       "exit status 3: " + long_line.substr(0, 200)},
      {"control characters are not passed on", "/usr/bin/fdesetup", Exited(1, "bad\x1b[2Jnews"), true, filevault,
       Level::kWarning, "exit status 1: bad?[2Jnews"},
      {"an exit without a message", "/usr/bin/fdesetup", Exited(2, ""), true, filevault, Level::kWarning,
       "/usr/bin/fdesetup failed with exit status 2"},
      {"time-out", "/sbin/pfctl", timed_out, true, pf, Level::kWarning, "/sbin/pfctl timed out after 30 s"},
      {"signal", "/sbin/pfctl", signalled, true, pf, Level::kWarning, "/sbin/pfctl ended by signal 9"},
      {"output over the limit", "/sbin/pfctl", over_limit, true, pf, Level::kWarning,
       "more than the output limit of 1048576 bytes"},
  };
  const bool mac_tools_here = probes::trustedExecutable("/bin/launchctl").has_value();
  for (const auto& c : cases) {
    if (!c.mac && mac_tools_here) continue;  // this machine is weighed as a Mac whatever the build
    OutcomeRunner runner;
    if (c.outcome) runner.tools[c.tool] = *c.outcome;
    auto lines = ProbeLines(runner, c.mac);
    ASSERT_TRUE(lines.count(c.line)) << c.label;
    const DoctorCheck& got = lines[c.line];
    EXPECT_EQ(got.level, c.level) << c.label << ": " << got.detail;
    EXPECT_NE(got.detail.find(c.detail), std::string::npos) << c.label << ": " << got.detail;
    if (c.detail.find(long_line.substr(0, 200)) != std::string::npos) {
      EXPECT_EQ(got.detail.find(long_line.substr(0, 201)), std::string::npos) << c.label;
    }
    EXPECT_EQ(got.detail.find("second line"), std::string::npos) << c.label;
    if (c.level == Level::kWarning) {
      EXPECT_FALSE(got.action.empty()) << c.label;
    }
  }
}

// Every probe has its line, found or not: both XProtect packages, pf and Defender that found nothing, and
// the screen lock with nobody at the console, which is normal.
TEST(DoctorProbeLines, OneLinePerProbeAlways) {
  OutcomeRunner runner;
  runner.tools["/usr/bin/stat"].output = "0\n";
  runner.tools["/usr/bin/fdesetup"].output = "FileVault is On.\n";
  auto lines = ProbeLines(runner, true);
  std::vector<std::string> names;
  for (const auto& [name, c] : lines) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "probe.antivirus.apple_xprotect[com.apple.pkg.XProtectPayloads]",
                       "probe.antivirus.apple_xprotect[com.apple.pkg.XProtectPlistConfigData]",
                       "probe.antivirus.microsoft_defender", "probe.automatic_updates.macos_software_update",
                       "probe.disk_encryption.filevault", "probe.firewall.macos_application_firewall",
                       "probe.firewall.macos_pf", "probe.screen_lock.macos_screensaver"}));
  EXPECT_EQ(lines["probe.disk_encryption.filevault"].level, DoctorCheck::Level::kOk);
  EXPECT_EQ(lines["probe.screen_lock.macos_screensaver"].level, DoctorCheck::Level::kOk);
  EXPECT_NE(lines["probe.screen_lock.macos_screensaver"].detail.find("no console user"), std::string::npos);
  // An unavailable observation keeps its status and reason code, and says why.
  EXPECT_EQ(lines["probe.firewall.macos_application_firewall"].level, DoctorCheck::Level::kWarning);
  EXPECT_EQ(lines["probe.firewall.macos_application_firewall"].detail,
            "unknown: query_unavailable: /usr/libexec/ApplicationFirewall/socketfilterfw not installed (it does not "
            "exist)");
  // No XProtect in either form is a warning; one package without a receipt while the other is found is not.
  const std::string payloads = "probe.antivirus.apple_xprotect[com.apple.pkg.XProtectPayloads]";
  const std::string config = "probe.antivirus.apple_xprotect[com.apple.pkg.XProtectPlistConfigData]";
  EXPECT_EQ(lines[payloads].level, DoctorCheck::Level::kWarning);
  EXPECT_EQ(lines[config].level, DoctorCheck::Level::kWarning);
  runner.tools["/usr/sbin/pkgutil"] = Exited(1, "No receipt for 'com.apple.pkg.XProtectPayloads' found at '/'.\n");
  runner.tools["/usr/sbin/pkgutil --pkg-info-plist com.apple.pkg.XProtectPlistConfigData"].output = "<plist/>";
  runner.tools["/usr/bin/plutil"].output = R"({"pkg-version":"5328"})";
  lines = ProbeLines(runner, true);
  EXPECT_EQ(lines[config].level, DoctorCheck::Level::kOk) << lines[config].detail;
  EXPECT_EQ(lines[payloads].level, DoctorCheck::Level::kOk) << lines[payloads].detail;
  EXPECT_NE(lines[payloads].detail.find("exit status 1: No receipt for 'com.apple.pkg.XProtectPayloads' found at '/'."),
            std::string::npos)
      << lines[payloads].detail;
  // pfctl answering something else than a state: no finding, and no runner failure to name.
  runner.tools["/sbin/pfctl"].output = "No ALTQ support in kernel\n";
  lines = ProbeLines(runner, true);
  EXPECT_EQ(lines["probe.firewall.macos_pf"].level, DoctorCheck::Level::kWarning);
  EXPECT_NE(lines["probe.firewall.macos_pf"].detail.find("not recognised"), std::string::npos);
}

// The configuration data's line names the copy its version came from: the primary copy while it is
// trusted, else the receipt; the payloads' line names their receipt.
TEST(DoctorProbeLines, XProtectLinesNameTheCopyTheVersionCameFrom) {
  const std::string config = "probe.antivirus.apple_xprotect[com.apple.pkg.XProtectPlistConfigData]";
  const std::string payloads = "probe.antivirus.apple_xprotect[com.apple.pkg.XProtectPayloads]";
  const std::string primary = "/var/protected/xprotect/XProtect.bundle/Contents/Info.plist";
  OutcomeRunner runner;
  runner.tools["/usr/sbin/pkgutil"].output = "<plist/>";  // both bare receipts exist
  // plutil answers every input alike: the receipt's member and the bundle's.
  runner.tools["/usr/bin/plutil"].output = R"({"pkg-version":"5325","CFBundleShortVersionString":"5324"})";
  runner.files.emplace(primary, std::string("<plist/>"));
  auto lines = ProbeLines(runner, true);
  EXPECT_EQ(lines[config].level, DoctorCheck::Level::kOk);
  EXPECT_EQ(lines[config].detail,
            "observed (components_detected): installed=true, version=5324; read from the primary copy "
            "/var/protected/xprotect/XProtect.bundle");
  EXPECT_EQ(lines[payloads].detail,
            "observed (components_detected): installed=true, version=5325; read from the receipt "
            "com.apple.pkg.XProtectPayloads");

  runner.files.insert_or_assign(primary, base::Result<std::string>(base::Fail("untrusted protected file path")));
  lines = ProbeLines(runner, true);
  EXPECT_EQ(lines[config].detail,
            "observed (components_detected): installed=true, version=5325; read from the receipt "
            "com.apple.pkg.XProtectPlistConfigData");
  // Lines of the other probes name no source.
  runner.tools["/usr/bin/fdesetup"].output = "FileVault is On.\n";
  lines = ProbeLines(runner, true);
  EXPECT_EQ(lines["probe.disk_encryption.filevault"].detail,
            "observed (filevault_status_observed): coverage=startup_volume, enabled=true");
}

// The screen lock found from a profile alone says why the system's answer did not count: refused, killed,
// timed out, failed or not recognised. What the console user can do to keep it out (stop or kill it), and a
// refused tool, are warnings.
TEST(DoctorProbeLines, TheScreenLockLineSaysWhyTheSystemAnswerDidNotCount) {
  using Level = DoctorCheck::Level;
  const std::string query =
      "/bin/launchctl asuser 501 /usr/bin/sudo -n -H -u #501 -- /usr/sbin/sysadminctl -screenLock status";
  OutcomeRunner::Outcome failed = Exited(1, "");
  failed.trace.error_collected = false;
  failed.trace.output = "sudo: a password is required\n";
  OutcomeRunner::Outcome unknown;
  unknown.output = "screenLock: unknown verb\n";
  struct Case {
    std::string label;
    OutcomeRunner::Outcome answer;
    Level level;
    std::string detail;
  } cases[] = {
      {"refused", Untrusted("/usr/bin/sudo is owned by uid 501"), Level::kWarning,
       "/bin/launchctl refused as untrusted: /usr/bin/sudo is owned by uid 501"},
      {"killed", Signalled("launchctl", 9), Level::kWarning, "/bin/launchctl ended by signal 9"},
      {"timed out", TimedOut("launchctl"), Level::kWarning, "/bin/launchctl timed out after 30 s"},
      {"failed", failed, Level::kOk, "/bin/launchctl failed with exit status 1: sudo: a password is required"},
      {"not recognised", unknown, Level::kOk, "the system's answer (sysadminctl) was not recognised"},
  };
  for (const auto& c : cases) {
    OutcomeRunner runner;
    runner.tools["/usr/bin/stat"].output = "501\n";
    runner.tools[query] = c.answer;
    runner.tools["/usr/bin/defaults read /Library/Managed Preferences/com.apple.screensaver askForPassword"].output = "1\n";
    runner.tools["/usr/bin/defaults read /Library/Managed Preferences/com.apple.screensaver askForPasswordDelay"]
        .output = "0\n";
    auto lines = ProbeLines(runner, true);
    const DoctorCheck& got = lines["probe.screen_lock.macos_screensaver"];
    EXPECT_EQ(got.level, c.level) << c.label << ": " << got.detail;
    EXPECT_EQ(got.detail.rfind("observed (user_preferences_observed): password_delay_seconds=0, "
                               "password_required=true",
                               0),
              0u)
        << c.label << ": " << got.detail;
    EXPECT_NE(got.detail.find(c.detail), std::string::npos) << c.label << ": " << got.detail;
    if (c.level == Level::kWarning) {
      EXPECT_FALSE(got.action.empty()) << c.label;
    }
  }
}

// The launchd line: skipped without launchctl, the state of a running job, and judgeJob's findings with
// their weight (a job that is loaded but not running warns, every other finding fails).
TEST(DoctorLaunchdLine, JudgedAsStatusJudgesTheJob) {
  using Level = DoctorCheck::Level;
  probes::JobState running;
  running.applicable = running.queried = running.loaded = running.running = true;
  running.state = "running";
  running.pid = 412;
  running.lastExit = "0";
  probes::JobState stopped = running;
  stopped.running = false;
  stopped.state = "not running";
  stopped.pid.reset();
  probes::JobState absent;
  absent.applicable = absent.queried = true;
  probes::JobState unknown;
  unknown.applicable = true;
  unknown.error = "native query launchctl timed out";
  struct Case {
    std::string label;
    probes::JobState job;
    Level level;
    std::string detail;
  } cases[] = {
      {"no launchctl", probes::JobState{}, Level::kSkipped, "no launchctl here: no launchd job"},
      {"running", running, Level::kOk, "launchd job system/net.vexa.posture: running, pid 412, last exit code 0"},
      {"stopped", stopped, Level::kWarning, "the launchd job is not running (state not running, last exit code 0)"},
      {"not loaded", absent, Level::kFailure, "the launchd job net.vexa.posture is not loaded"},
      {"unknown", unknown, Level::kFailure, "launchctl could not describe the job: native query launchctl timed out"},
  };
  for (const auto& c : cases) {
    std::vector<DoctorCheck> out;
    launchdCheck(c.job, out);
    ASSERT_EQ(out.size(), 1u) << c.label;
    EXPECT_EQ(out[0].name, "launchd.job");
    EXPECT_EQ(out[0].level, c.level) << c.label;
    EXPECT_EQ(out[0].detail, c.detail) << c.label;
    EXPECT_EQ(out[0].action.empty(), c.level == Level::kOk || c.level == Level::kSkipped) << c.label;
  }
}

}  // namespace
}  // namespace vexa::admin
