#include "internal/probes/screen_lock.h"

#include <gtest/gtest.h>

#include "testing/scripted_runner.h"
#include "testing/testdata.h"

namespace vexa::probes {
namespace {

using vexa::testing::ScriptedRunner;

std::string Fixture(const std::string& name) {
  return vexa::testing::ReadTestdata("internal/probes/testdata/" + name);
}

TEST(ParseMacScreenLock, Lines) {
  const FactMap immediate{{"password_required", "true"}, {"password_delay_seconds", "0"}};
  struct Case {
    std::string label, text;
    std::optional<FactMap> want;
  } cases[] = {
      {"immediate behind the log prefix", Fixture("sysadminctl-immediate.txt"), immediate},
      {"immediate without prefix", "screenLock delay is immediate", immediate},
      {"surrounding white space and other lines", "\n  note: something\n\t screenLock delay is immediate  \r\n",
       immediate},
      {"300 seconds", Fixture("sysadminctl-300-seconds.txt"),
       FactMap{{"password_required", "true"}, {"password_delay_seconds", "300"}}},
      {"leading zeros dropped", "screenLock delay is 0300 seconds",
       FactMap{{"password_required", "true"}, {"password_delay_seconds", "300"}}},
      {"largest delay", "screenLock delay is 2147483647 seconds",
       FactMap{{"password_required", "true"}, {"password_delay_seconds", "2147483647"}}},
      {"delay above 2^31-1", "screenLock delay is 2147483648 seconds", std::nullopt},
      {"delay beyond 32 bits", "screenLock delay is 99999999999 seconds", std::nullopt},
      {"off", Fixture("sysadminctl-off.txt"), FactMap{{"password_required", "false"}}},
      {"disabled", "screenLock is disabled", FactMap{{"password_required", "false"}}},
      {"negative delay", "screenLock delay is -1 seconds", std::nullopt},
      {"singular second", "screenLock delay is 1 second", std::nullopt},
      {"two lines", "screenLock delay is immediate\nscreenLock delay is immediate\n", std::nullopt},
      {"matching then non-matching", "screenLock is off\nscreenLock: error\n", std::nullopt},
      {"wrong tool in prefix", "2026-04-18 19:15:11.264 defaults[1:2] screenLock delay is immediate", std::nullopt},
      {"no screenLock line", "sysadminctl: error\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMacScreenLock(c.text), c.want) << c.label;
}

TEST(ParsePmset, Sections) {
  using S = macPowerSettings;
  struct Case {
    std::string label, text;
    std::optional<S> want;
  } cases[] = {
      {"laptop", Fixture("pmset-custom-laptop.txt"), S{{"AC", {10, 0}}, {"Battery", {2, 1}}}},
      {"laptop, macOS 26.7", Fixture("pmset-custom-laptop-macos26.7.txt"), S{{"AC", {20, 1}}, {"Battery", {5, 1}}}},
      {"desktop", Fixture("pmset-custom-desktop.txt"), S{{"AC", {10, 1}}}},
      {"desktop with a UPS profile lacking timers", Fixture("pmset-custom-desktop-ups.txt"), S{{"AC", {10, 1}}}},
      {"trailing note and tabs", "AC Power:\n displaysleep\t5 (Graphics dim captured)\n sleep 0\n",
       S{{"AC", {5, 0}}}},
      {"settings before the first heading are ignored", " sleep 3\nAC Power:\n displaysleep 1\n sleep 2\n",
       S{{"AC", {1, 2}}}},
      {"AC twice", "AC Power:\n displaysleep 1\n sleep 2\nAC Power:\n", std::nullopt},
      {"sleep twice in one section", "AC Power:\n displaysleep 1\n sleep 2\n sleep 3\n", std::nullopt},
      {"no AC section", "Battery Power:\n displaysleep 1\n sleep 2\n", std::nullopt},
      {"AC without displaysleep", "AC Power:\n sleep 2\n", std::nullopt},
      {"empty AC section", "AC Power:\nBattery Power:\n displaysleep 1\n sleep 2\n", std::nullopt},
      {"battery lacking a timer", "AC Power:\n displaysleep 1\n sleep 2\nBattery Power:\n sleep 1\n", std::nullopt},
      {"seven digits are not a setting", "AC Power:\n displaysleep 1234567\n sleep 2\n", std::nullopt},
      {"capitalised names are other settings", "AC Power:\n Sleep 1\n displaysleep 4\n sleep 5\n",
       S{{"AC", {4, 5}}}},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePmset(c.text), c.want) << c.label;
}

TEST(MacLockPaths, Decisions) {
  const FactMap base{{"password_required", "true"}, {"password_delay_seconds", "5"}, {"idle_seconds", "600"}};
  const macPowerSettings laptop{{"AC", {10, 1}}, {"Battery", {2, 0}}};
  struct Case {
    std::string label;
    FactMap facts;
    std::optional<macPowerSettings> power;
    FactMap added;
  } cases[] = {
      {"both paths, the longest source decides display sleep", base, laptop,
       {{"batteries_present", "true"}, {"automatic_lock_configured", "true"}, {"lock_after_seconds", "605"},
        {"lock_paths", "display_sleep,screen_saver"}}},
      {"a source with both timers off removes display sleep", base,
       macPowerSettings{{"AC", {0, 0}}, {"Battery", {2, 0}}},
       {{"batteries_present", "true"}, {"automatic_lock_configured", "true"}, {"lock_after_seconds", "605"},
        {"lock_paths", "screen_saver"}}},
      {"no power settings", base, std::nullopt,
       {{"automatic_lock_configured", "true"}, {"lock_after_seconds", "605"}, {"lock_paths", "screen_saver"}}},
      {"display sleep only, desktop", FactMap{{"password_required", "true"}, {"password_delay_seconds", "0"}},
       macPowerSettings{{"AC", {10, 1}}},
       {{"batteries_present", "false"}, {"automatic_lock_configured", "true"}, {"lock_after_seconds", "600"},
        {"lock_paths", "display_sleep"}}},
      {"idle 0 and no display path",
       FactMap{{"password_required", "true"}, {"password_delay_seconds", "0"}, {"idle_seconds", "0"}},
       macPowerSettings{{"AC", {0, 0}}}, {{"batteries_present", "false"}, {"automatic_lock_configured", "false"}}},
      {"idle missing and no display path", FactMap{{"password_required", "true"}, {"password_delay_seconds", "0"}},
       macPowerSettings{{"AC", {0, 0}}}, {{"batteries_present", "false"}}},
      {"password not required", FactMap{{"password_required", "false"}, {"idle_seconds", "600"}}, laptop,
       {{"automatic_lock_configured", "false"}}},
      {"delay missing", FactMap{{"password_required", "true"}, {"idle_seconds", "600"}}, laptop, {}},
      {"negative delay", FactMap{{"password_required", "true"}, {"password_delay_seconds", "-1"}}, laptop, {}},
      {"required unknown", FactMap{{"password_delay_seconds", "5"}, {"idle_seconds", "600"}}, laptop, {}},
  };
  for (const auto& c : cases) {
    FactMap facts = c.facts;
    macLockPaths(facts, c.power);
    FactMap want = c.facts;
    for (const auto& [k, v] : c.added) want[k] = v;
    EXPECT_EQ(facts, want) << c.label;
  }
}

// The display-sleep path of each power-settings form: a source locks after its display timer, the system
// sleeping no sooner however small its own timer; only with the display timer off does system sleep
// count. The source that waits longest decides.
TEST(MacLockPaths, DisplaySleepPathPerSource) {
  using S = macPowerSettings;
  struct Case {
    std::string label;
    S power;
    std::optional<std::string> seconds;  // nullopt: no display-sleep path
  } cases[] = {
      {"laptop, macOS 26.7: battery 5/1, AC 20/1", *parsePmset(Fixture("pmset-custom-laptop-macos26.7.txt")),
       "1200"},
      {"laptop: battery 2/1, AC 10/0", *parsePmset(Fixture("pmset-custom-laptop.txt")), "600"},
      {"desktop: display 10, sleep off", S{{"AC", {10, 0}}}, "600"},
      {"desktop: display 10, sleep 1", S{{"AC", {10, 1}}}, "600"},
      {"display off, sleep 30", S{{"AC", {0, 30}}}, "1800"},
      {"display sooner than sleep", S{{"AC", {1, 30}}}, "60"},
      {"sleep only on battery, display only on AC", S{{"AC", {3, 0}}, {"Battery", {0, 4}}}, "240"},
      {"one source with both timers off", S{{"AC", {20, 1}}, {"Battery", {0, 0}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    FactMap facts{{"password_required", "true"}, {"password_delay_seconds", "0"}};
    macLockPaths(facts, c.power);
    if (!c.seconds) {
      EXPECT_EQ(facts.count("lock_paths"), 0u) << c.label;
      continue;
    }
    EXPECT_EQ(facts["lock_paths"], "display_sleep") << c.label;
    EXPECT_EQ(facts["lock_after_seconds"], *c.seconds) << c.label;
  }
}

const std::string kStat = "/usr/bin/stat";
const std::vector<std::string> kStatArgs = {"-f", "%u", "/dev/console"};
const std::string kDefaults = "/usr/bin/defaults";
const std::string kSudo = "/usr/bin/sudo";
const std::string kPmset = "/usr/bin/pmset";

std::vector<std::string> ManagedPref(const std::string& key) {
  return {"read", "/Library/Managed Preferences/com.apple.screensaver", key};
}
std::vector<std::string> HostPref(const std::string& uid, const std::string& key) {
  return {"-n", "-H", "-u", "#" + uid, "--", "/usr/bin/defaults", "-currentHost", "read", "com.apple.screensaver", key};
}
std::vector<std::string> GlobalPref(const std::string& uid, const std::string& key) {
  return {"-n", "-H", "-u", "#" + uid, "--", "/usr/bin/defaults", "read", "com.apple.screensaver", key};
}

std::vector<std::string> UserManagedPref(const std::string& name, const std::string& key) {
  return {"read", "/Library/Managed Preferences/" + name + "/com.apple.screensaver", key};
}

std::vector<Observation> Probe(ScriptedRunner& runner) {
  std::vector<Observation> out;
  probeScreenLock(base::Context(), runner, out);
  return out;
}

TEST(ScreenLockProbe, NoConsoleUserNoObservation) {
  for (const char* owner : {"0\n", "499\n", "root\n", "4294967296\n", "-501\n"}) {
    ScriptedRunner runner;
    runner.Answer(kStat, kStatArgs, owner);
    EXPECT_TRUE(Probe(runner).empty()) << owner;
    EXPECT_EQ(runner.calls().size(), 1u);
  }
  ScriptedRunner failing;
  EXPECT_TRUE(Probe(failing).empty());
}

TEST(ScreenLockProbe, SystemAnswerWithIdleTimeAndLaptopTimers) {
  ScriptedRunner runner;
  runner.Answer(kStat, kStatArgs, Fixture("stat-console-501.txt"));
  runner.Answer("/bin/launchctl", macScreenLockArgs("501"), Fixture("sysadminctl-immediate.txt"));
  runner.Exit(kDefaults, ManagedPref("idleTime"), 1);
  runner.Answer(kSudo, HostPref("501", "idleTime"), "600\n");
  runner.Answer(kPmset, {"-g", "custom"}, Fixture("pmset-custom-laptop.txt"));
  auto out = Probe(runner);
  ASSERT_EQ(out.size(), 1u);
  const Observation& o = out[0];
  EXPECT_EQ(o.Scope, "uid:501");
  EXPECT_EQ(o.Status, "observed");
  EXPECT_EQ(o.Reason, "sysadminctl_screen_lock_observed");
  // Laptop: AC display 10 / sleep off gives 10 min, battery display 2 / sleep 1 gives 2 min (the system
  // does not sleep before its display); the longest (600 s) ties with the screen saver's 600 s.
  EXPECT_EQ(o.Facts, (FactMap{{"password_required", "true"},
                              {"password_delay_seconds", "0"},
                              {"idle_seconds", "600"},
                              {"batteries_present", "true"},
                              {"automatic_lock_configured", "true"},
                              {"lock_after_seconds", "600"},
                              {"lock_paths", "display_sleep,screen_saver"}}));
  EXPECT_TRUE(o.Validate().has_value());
  // The delay comes from the system answer; its preference is never read.
  for (const auto& c : runner.calls()) {
    for (const auto& a : c.args) EXPECT_NE(a, "askForPasswordDelay");
  }
}

// The macOS 26.7 laptop: screens off after 5 min on battery and 20 on the adapter, system sleep 1 min on
// both, the screen saver after 15 min by profile and the password asked at once. The screen saver locks
// first; the one-minute sleep timer never does.
TEST(ScreenLockProbe, ProfileIdleTimeOnALaptopWithOneMinuteSleep) {
  ScriptedRunner runner;
  runner.Answer(kStat, kStatArgs, Fixture("stat-console-501.txt"));
  runner.Answer("/bin/launchctl", macScreenLockArgs("501"), Fixture("sysadminctl-immediate.txt"));
  runner.Answer(kDefaults, ManagedPref("idleTime"), "900\n");
  runner.Answer(kPmset, {"-g", "custom"}, Fixture("pmset-custom-laptop-macos26.7.txt"));
  auto out = Probe(runner);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Facts, (FactMap{{"password_required", "true"},
                                   {"password_delay_seconds", "0"},
                                   {"idle_seconds", "900"},
                                   {"batteries_present", "true"},
                                   {"automatic_lock_configured", "true"},
                                   {"lock_after_seconds", "900"},
                                   {"lock_paths", "display_sleep,screen_saver"}}));
}

TEST(ScreenLockProbe, OffAnswerSkipsTheDelayPreference) {
  ScriptedRunner runner;
  runner.Answer(kStat, kStatArgs, "501\n");
  runner.Answer("/bin/launchctl", macScreenLockArgs("501"), Fixture("sysadminctl-off.txt"));
  runner.Answer(kDefaults, ManagedPref("askForPasswordDelay"), "5\n");
  auto out = Probe(runner);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Reason, "sysadminctl_screen_lock_observed");
  EXPECT_EQ(out[0].Facts, (FactMap{{"password_required", "false"}, {"automatic_lock_configured", "false"}}));
  EXPECT_FALSE(runner.Asked(kDefaults, ManagedPref("askForPasswordDelay")));
}

TEST(ScreenLockProbe, UnusableAnswerFallsBackToThePreferenceChain) {
  ScriptedRunner runner;
  runner.Answer(kStat, kStatArgs, "502\n");
  runner.Answer("/bin/launchctl", macScreenLockArgs("502"),
                "screenLock delay is immediate\nscreenLock delay is immediate\n");
  runner.Account("ana", 502);
  // askForPassword: the device's profile has none, the user's profile says yes.
  runner.Exit(kDefaults, ManagedPref("askForPassword"), 1);
  runner.Answer(kDefaults, UserManagedPref("ana", "askForPassword"), "1\n");
  // askForPasswordDelay: the device's value wins, leading zeros kept.
  runner.Answer(kDefaults, ManagedPref("askForPasswordDelay"), "005\n");
  runner.Answer(kSudo, HostPref("502", "askForPasswordDelay"), "60\n");
  // idleTime: eleven digits are refused.
  runner.Answer(kDefaults, ManagedPref("idleTime"), "12345678901\n");
  runner.Answer(kPmset, {"-g", "custom"}, Fixture("pmset-custom-desktop.txt"));
  auto out = Probe(runner);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Reason, "user_preferences_observed");
  EXPECT_EQ(out[0].Facts, (FactMap{{"password_required", "true"},
                                   {"password_delay_seconds", "005"},
                                   {"batteries_present", "false"},
                                   {"automatic_lock_configured", "true"},
                                   {"lock_after_seconds", "605"},
                                   {"lock_paths", "display_sleep"}}));
  EXPECT_FALSE(runner.Asked(kSudo, HostPref("502", "askForPasswordDelay")));
}

TEST(ScreenLockProbe, PreferenceValuesMustBePlainDigits) {
  for (const char* value : {"2\n", "-1\n", "1.5\n", "yes\n", "12345678901\n"}) {
    ScriptedRunner runner;
    runner.Answer(kStat, kStatArgs, "501\n");
    runner.Answer(kDefaults, ManagedPref("askForPassword"), value);
    runner.Answer(kDefaults, ManagedPref("askForPasswordDelay"), value);
    runner.Answer(kDefaults, ManagedPref("idleTime"), value);
    auto out = Probe(runner);
    ASSERT_EQ(out.size(), 1u) << value;
    if (std::string(value) == "2\n") {
      // "2" is a number: not a flag, but a valid delay and idle time.
      EXPECT_EQ(out[0].Facts, (FactMap{{"password_delay_seconds", "2"}, {"idle_seconds", "2"}}));
      continue;
    }
    EXPECT_EQ(out[0].Scope, "host") << value;
    EXPECT_EQ(out[0].Reason, "query_unavailable") << value;
  }
}

TEST(ScreenLockProbe, NothingReadableIsUnavailable) {
  ScriptedRunner runner;
  runner.Answer(kStat, kStatArgs, "501\n");
  auto out = Probe(runner);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Check, "screen_lock");
  EXPECT_EQ(out[0].Provider, "macos_screensaver");
  EXPECT_EQ(out[0].Scope, "host");
  EXPECT_EQ(out[0].Status, "unknown");
  EXPECT_EQ(out[0].Reason, "query_unavailable");
  EXPECT_FALSE(runner.Asked(kPmset, {"-g", "custom"}));
}

// The preference layers, first answer wins: managed for the device, managed for the user (only with the
// account's short name), and for the idle time alone the user's per-host and global values. A value that
// is not plain digits is skipped, not passed over to the next layer; the delay 2147483647 from a managed
// layer means no password is required.
TEST(ScreenLockProbe, PreferenceLayers) {
  using V = std::optional<std::string>;  // nullopt: that layer has no such key
  struct Case {
    std::string label, key;
    V device, user, host, global;
    bool account;  // the console uid resolves to a short name
    FactMap want;
  };
  const FactMap off{{"password_required", "false"}, {"automatic_lock_configured", "false"}};
  const FactMap required{{"password_required", "true"}};
  auto delay = [](const std::string& d) {
    return FactMap{{"password_required", "true"}, {"password_delay_seconds", d}};
  };
  auto idle = [](const std::string& i) { return FactMap{{"password_required", "true"}, {"idle_seconds", i}}; };
  const std::string D = "askForPasswordDelay", I = "idleTime";
  const Case cases[] = {
      {"device wins over the user's profile", D, "5", "60", "30", "10", true, delay("5")},
      {"the user's profile", D, {}, "60", "30", "10", true, delay("60")},
      {"the user's own delay per host is no evidence", D, {}, {}, "30", "10", true, required},
      {"nor is their global one", D, {}, {}, {}, "10", true, required},
      {"no short name: no user profile", D, {}, "60", "30", "10", false, required},
      {"invalid device value is skipped, not passed over", D, "abc", "60", "30", "10", true, required},
      {"invalid user-profile value", D, {}, "-1", "30", "10", true, required},
      {"sentinel on the device layer", D, "2147483647", "60", "30", "10", true, off},
      {"sentinel in the user's profile", D, {}, "2147483647", "30", "10", true, off},
      {"the user's own sentinel counts no more than their own delay", D, {}, {}, "2147483647", "10", true, required},
      {"one above the sentinel is a delay", D, "2147483648", {}, {}, {}, true, delay("2147483648")},
      {"idle time: device first", I, "300", "600", "900", "1200", true, idle("300")},
      {"idle time: the user's profile", I, {}, "600", "900", "1200", true, idle("600")},
      {"idle time: the user's own per host", I, {}, {}, "900", "1200", true, idle("900")},
      {"idle time: the user's own global", I, {}, {}, {}, "1200", true, idle("1200")},
      {"nothing anywhere", D, {}, {}, {}, {}, true, required},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.Answer(kStat, kStatArgs, "501\n");
    if (c.account) runner.Account("jappleseed", 501);
    runner.Answer(kDefaults, ManagedPref("askForPassword"), "1\n");
    for (const auto& [value, args] : {std::pair{c.device, ManagedPref(c.key)},
                                      std::pair{c.user, UserManagedPref("jappleseed", c.key)},
                                      std::pair{c.host, HostPref("501", c.key)},
                                      std::pair{c.global, GlobalPref("501", c.key)}}) {
      if (value) {
        runner.Answer(args[0] == "read" ? kDefaults : kSudo, args, *value + "\n");
      } else {
        runner.Exit(args[0] == "read" ? kDefaults : kSudo, args, 1);
      }
    }
    auto out = Probe(runner);
    ASSERT_EQ(out.size(), 1u) << c.label;
    EXPECT_EQ(out[0].Reason, "user_preferences_observed") << c.label;
    EXPECT_EQ(out[0].Facts, c.want) << c.label;
    EXPECT_EQ(runner.Asked(kDefaults, UserManagedPref("jappleseed", c.key)), c.account && !c.device) << c.label;
    // The user's own layers are asked for the idle time only.
    for (const char* key : {"askForPassword", "askForPasswordDelay"}) {
      EXPECT_FALSE(runner.Asked(kSudo, HostPref("501", key))) << c.label;
      EXPECT_FALSE(runner.Asked(kSudo, GlobalPref("501", key))) << c.label;
    }
  }
}

// A user-channel profile sets the idle time; a device profile turns the password off. The system's answer
// does not count here (an older tool without the screenLock verb).
TEST(ScreenLockProbe, UserManagedIdleTimeAndDeviceSentinel) {
  ScriptedRunner runner;
  runner.Answer(kStat, kStatArgs, "501\n");
  runner.Account("kim", 501);
  runner.Exit("/bin/launchctl", macScreenLockArgs("501"), 1);
  runner.Answer(kDefaults, ManagedPref("askForPassword"), "1\n");
  runner.Answer(kDefaults, ManagedPref("askForPasswordDelay"), "2147483647\n");
  runner.Exit(kDefaults, ManagedPref("idleTime"), 1);
  runner.Answer(kDefaults, UserManagedPref("kim", "idleTime"), "300\n");
  runner.Answer(kSudo, HostPref("501", "idleTime"), "1200\n");
  runner.Answer(kPmset, {"-g", "custom"}, Fixture("pmset-custom-laptop.txt"));
  auto out = Probe(runner);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Facts, (FactMap{{"password_required", "false"},
                                   {"idle_seconds", "300"},
                                   {"automatic_lock_configured", "false"}}));
  EXPECT_TRUE(out[0].Validate().has_value());
}

// The user forges their own keys (password at once, never an idle wait) and keeps the system's answer from
// arriving: killed, timed out, failing or unrecognised. No password is ever claimed on their word; what
// the device's profile requires still counts, and the system's "off" wins over any profile.
TEST(ScreenLockProbe, TheUsersOwnKeysNeverClaimAPassword) {
  struct Case {
    std::string label;
    std::optional<std::string> answer;  // the system answer's output, or
    std::string error;                  // its error
    bool profile;                       // the device's profile requires a password at once
    bool interrupted;                   // the user's context is given up after the system answer
    FactMap want;
  };
  const std::string killed = "native query launchctl exited with status -1";
  const std::string timedOut = "native query launchctl timed out";
  const std::string failed = "native query launchctl exited with status 1";
  const FactMap idleOnly{{"idle_seconds", "600"}};
  const FactMap profileLock{{"password_required", "true"},
                            {"password_delay_seconds", "0"},
                            {"idle_seconds", "600"},
                            {"batteries_present", "true"},
                            {"automatic_lock_configured", "true"},
                            {"lock_after_seconds", "600"},
                            {"lock_paths", "display_sleep,screen_saver"}};
  const FactMap profileLockNoIdle{{"password_required", "true"},
                                  {"password_delay_seconds", "0"},
                                  {"batteries_present", "true"},
                                  {"automatic_lock_configured", "true"},
                                  {"lock_after_seconds", "600"},
                                  {"lock_paths", "display_sleep"}};
  const FactMap off{{"password_required", "false"}, {"idle_seconds", "600"}, {"automatic_lock_configured", "false"}};
  const Case cases[] = {
      {"killed", {}, killed, false, true, {}},
      {"timed out", {}, timedOut, false, true, {}},
      {"failed", {}, failed, false, false, idleOnly},
      {"unrecognised", "screenLock: unknown verb", "", false, false, idleOnly},
      {"killed, with the device's profile", {}, killed, true, true, profileLockNoIdle},
      {"timed out, with the device's profile", {}, timedOut, true, true, profileLockNoIdle},
      {"unrecognised, with the device's profile", "screenLock: unknown verb", "", true, false, profileLock},
      {"off wins over the profile", Fixture("sysadminctl-off.txt"), "", true, false, off},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.Answer(kStat, kStatArgs, "501\n");
    if (c.answer) {
      runner.Answer("/bin/launchctl", macScreenLockArgs("501"), *c.answer);
    } else {
      runner.Fail("/bin/launchctl", macScreenLockArgs("501"), base::Error(c.error));
    }
    for (const char* key : {"askForPassword", "askForPasswordDelay", "idleTime"}) {
      const std::string forged = std::string(key) == "askForPassword" ? "1\n" : "0\n";
      runner.Answer(kSudo, HostPref("501", key), std::string(key) == "idleTime" ? "600\n" : forged);
      runner.Answer(kSudo, GlobalPref("501", key), std::string(key) == "idleTime" ? "600\n" : forged);
      if (!c.profile || std::string(key) == "idleTime") runner.Exit(kDefaults, ManagedPref(key), 1);
    }
    if (c.profile) {
      runner.Answer(kDefaults, ManagedPref("askForPassword"), "1\n");
      runner.Answer(kDefaults, ManagedPref("askForPasswordDelay"), "0\n");
    }
    runner.Answer(kPmset, {"-g", "custom"}, Fixture("pmset-custom-laptop.txt"));
    auto out = Probe(runner);
    ASSERT_EQ(out.size(), 1u) << c.label;
    if (c.want.empty()) {
      EXPECT_EQ(out[0].Scope, "host") << c.label;
      EXPECT_EQ(out[0].Status, "unknown") << c.label;
    } else {
      EXPECT_EQ(out[0].Facts, c.want) << c.label;
      EXPECT_TRUE(out[0].Validate().has_value()) << c.label;
    }
    size_t asUser = 0;
    for (const auto& call : runner.calls()) asUser += call.path == kSudo;
    EXPECT_EQ(asUser, c.interrupted ? 0u : c.want.count("idle_seconds") ? 1u : 0u) << c.label;
  }
}

// The user's context costs at most one query's time limit in all: every query run as the user gets the
// same deadline, at most 30 s after the first started, and a query the user stopped (it timed out) or
// killed ends the user's part of the probe, while the root-only reads and the power settings still run.
class DeadlineRunner : public ScriptedRunner {
 public:
  base::Result<std::string> Run(const base::Context& ctx, const std::string& path,
                                const std::vector<std::string>& args, std::string_view input) override {
    deadlines.emplace_back(path, ctx.Deadline());
    return ScriptedRunner::Run(ctx, path, args, input);
  }
  std::vector<std::pair<std::string, std::optional<base::MonoClock::time_point>>> deadlines;
};

TEST(ScreenLockProbe, TheUsersContextSharesOneQueryLimit) {
  const std::string timedOut = "native query sudo timed out";
  const std::string killed = "native query sudo exited with status -1";
  for (const std::string& stop : {std::string(), timedOut, killed}) {
    DeadlineRunner runner;
    runner.Answer(kStat, kStatArgs, "501\n");
    runner.Answer("/bin/launchctl", macScreenLockArgs("501"), "screenLock delay is 5 seconds\n");
    runner.Exit(kDefaults, ManagedPref("idleTime"), 1);
    if (stop.empty()) {
      runner.Exit(kSudo, HostPref("501", "idleTime"), 1);
      runner.Answer(kSudo, GlobalPref("501", "idleTime"), "600\n");
    } else {
      runner.Fail(kSudo, HostPref("501", "idleTime"), base::Error(stop));
      runner.Answer(kSudo, GlobalPref("501", "idleTime"), "600\n");
    }
    runner.Answer(kPmset, {"-g", "custom"}, Fixture("pmset-custom-desktop.txt"));
    const auto started = base::MonoClock::now();
    auto out = Probe(runner);
    const auto finished = base::MonoClock::now();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Facts.value_or(FactMap{}).count("idle_seconds"), stop.empty() ? 1u : 0u) << stop;
    EXPECT_EQ(runner.Asked(kSudo, GlobalPref("501", "idleTime")), stop.empty()) << stop;
    EXPECT_TRUE(runner.Asked(kPmset, {"-g", "custom"})) << stop;

    std::optional<base::MonoClock::time_point> shared;
    size_t asUser = 0;
    for (const auto& [path, deadline] : runner.deadlines) {
      if (path != "/bin/launchctl" && path != kSudo) {
        EXPECT_FALSE(deadline.has_value()) << path << " runs as root, on the caller's time";
        continue;
      }
      ++asUser;
      ASSERT_TRUE(deadline.has_value()) << path;
      if (!shared) shared = deadline;
      EXPECT_EQ(*deadline, *shared) << path << ": one deadline for the user's context";
    }
    EXPECT_EQ(asUser, stop.empty() ? 3u : 2u) << stop;
    ASSERT_TRUE(shared.has_value());
    // Set when the first of them started: between the probe's start and end, plus one query's limit.
    EXPECT_GE(*shared, started + kQueryTimeLimit);
    EXPECT_LE(*shared, finished + kQueryTimeLimit);
  }
}

}  // namespace
}  // namespace vexa::probes
