#include "internal/nativeposture/probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/scripted_runner.h"
#include "testing/testdata.h"

namespace vexa::nativeposture {
namespace {

using ::testing::ElementsAre;
using vexa::testing::ScriptedRunner;

const std::string kFdesetup = "/usr/bin/fdesetup";
const std::string kSocketfilterfw = "/usr/libexec/ApplicationFirewall/socketfilterfw";
const std::string kPfctl = "/sbin/pfctl";
const std::string kPkgutil = "/usr/sbin/pkgutil";
const std::string kPlutil = "/usr/bin/plutil";
const std::string kMdatp = "/usr/local/bin/mdatp";
const std::string kDefaults = "/usr/bin/defaults";
const std::vector<std::string> kPlutilArgs = {"-convert", "json", "-o", "-", "--", "-"};
const std::string kConfigData = "com.apple.pkg.XProtectPlistConfigData";
const std::string kPayloads = "com.apple.pkg.XProtectPayloads";

std::string Fixture(const std::string& name) {
  return vexa::testing::ReadTestdata("internal/nativeposture/testdata/" + name);
}

std::vector<std::string> Managed(const std::string& domain, const std::string& key) {
  return {"read", "/Library/Managed Preferences/" + domain, key};
}
std::vector<std::string> Local(const std::string& domain, const std::string& key) {
  return {"read", "/Library/Preferences/" + domain, key};
}
const std::vector<std::string> kLastDate = {"read", "/Library/Preferences/com.apple.SoftwareUpdate",
                                            "LastSuccessfulDate"};

template <class Probe>
std::vector<Observation> RunProbe(ScriptedRunner& runner, Probe probe) {
  std::vector<Observation> out;
  probe(base::Context(), runner, out);
  for (const auto& o : out) EXPECT_TRUE(o.Validate().has_value()) << o.Check << "/" << o.Provider;
  return out;
}

struct Want {
  std::string status, reason, scope;
  FactMap facts;
};

void ExpectObservation(const Observation& o, const Want& w, const std::string& label) {
  EXPECT_EQ(o.Status, w.status) << label;
  EXPECT_EQ(o.Reason, w.reason) << label;
  EXPECT_EQ(o.Scope, w.scope) << label;
  EXPECT_EQ(o.Facts.value_or(FactMap{{"absent", ""}}), w.facts) << label;
}

const Want kUnavailable{"unknown", "query_unavailable", "host", {}};

TEST(DiskEncryptionProbe, ReadsStateAndTransition) {
  const Want on{"observed", "filevault_status_observed", "startup_volume",
                {{"coverage", "startup_volume"}, {"enabled", "true"}}};
  const Want off{"observed", "filevault_status_observed", "startup_volume",
                 {{"coverage", "startup_volume"}, {"enabled", "false"}}};
  struct Case {
    std::string label, output;
    Want want;
  } cases[] = {
      {"on", Fixture("fdesetup-on.txt"), on},
      {"on with master keychain line", Fixture("fdesetup-on-master-keychain.txt"), on},
      {"off", Fixture("fdesetup-off.txt"), off},
      {"off with deferred enablement", Fixture("fdesetup-off-deferred.txt"), off},
      {"encrypting", Fixture("fdesetup-encryption-in-progress.txt"),
       {"observed", "encryption_transition", "startup_volume", {{"transition_in_progress", "true"}}}},
      {"only a progress line in capitals", "DECRYPTION IN PROGRESS: Percent completed = 37\n",
       {"observed", "encryption_transition", "host", {{"transition_in_progress", "true"}}}},
      {"enabled after restart", Fixture("fdesetup-enabled-after-restart.txt"), kUnavailable},
      {"neither marker", "Deferred enablement appears to be active.\n", kUnavailable},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.Answer(kFdesetup, {"status"}, c.output);
    auto out = RunProbe(runner, probeDiskEncryption);
    ASSERT_EQ(out.size(), 1u) << c.label;
    EXPECT_EQ(out[0].Check, "disk_encryption");
    EXPECT_EQ(out[0].Provider, "filevault");
    ExpectObservation(out[0], c.want, c.label);
  }
  ScriptedRunner missing;
  auto out = RunProbe(missing, probeDiskEncryption);
  ASSERT_EQ(out.size(), 1u);
  ExpectObservation(out[0], kUnavailable, "missing tool");
}

TEST(ApplicationFirewallProbe, ReadsTheGlobalState) {
  struct Case {
    std::string label, output;
    Want want;
  } cases[] = {
      {"state 0", Fixture("socketfilterfw-state0.txt"),
       {"observed", "firewall_state_observed", "host", {{"enabled", "false"}}}},
      {"state 1 among other options", Fixture("socketfilterfw-multi-state1.txt"),
       {"observed", "firewall_state_observed", "host", {{"enabled", "true"}}}},
      {"state 2, macOS 15 wording", Fixture("socketfilterfw-state2-macos15.txt"),
       {"observed", "firewall_state_observed", "host", {{"enabled", "true"}}}},
      {"no marker", "Firewall is in an unknown mood.\n", kUnavailable},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.Answer(kSocketfilterfw, {"--getglobalstate"}, c.output);
    auto out = RunProbe(runner, probeApplicationFirewall);
    ASSERT_EQ(out.size(), 1u) << c.label;
    EXPECT_EQ(out[0].Provider, "macos_application_firewall");
    ExpectObservation(out[0], c.want, c.label);
  }
  ScriptedRunner failing;
  failing.Exit(kSocketfilterfw, {"--getglobalstate"}, 1);
  auto out = RunProbe(failing, probeApplicationFirewall);
  ASSERT_EQ(out.size(), 1u);
  ExpectObservation(out[0], kUnavailable, "failing tool");
}

TEST(PacketFilterProbe, AppearsOnlyWhenRecognised) {
  struct Case {
    std::string label, output;
    const char* enabled;  // nullptr: no observation
  } cases[] = {
      {"enabled", Fixture("pfctl-info-enabled.txt"), "true"},
      {"disabled since boot", Fixture("pfctl-info-disabled-fresh-boot.txt"), "false"},
      {"disabled for a while", Fixture("pfctl-info-disabled-for-truncated.txt"), "false"},
      {"unrecognised", "No ALTQ support in kernel\n", nullptr},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.Answer(kPfctl, {"-s", "info"}, c.output);
    auto out = RunProbe(runner, probePacketFilter);
    if (c.enabled == nullptr) {
      EXPECT_TRUE(out.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.label;
    EXPECT_EQ(out[0].Provider, "macos_pf");
    ExpectObservation(out[0], {"observed", "packet_filter_state_observed", "host", {{"enabled", c.enabled}}},
                      c.label);
  }
  ScriptedRunner not_root;
  not_root.Exit(kPfctl, {"-s", "info"}, 1);
  EXPECT_TRUE(RunProbe(not_root, probePacketFilter).empty());
}

void XProtectProbes(const base::Context& ctx, Runner& r, std::vector<Observation>& out) {
  probeXProtect(ctx, r, kConfigData, out);
  probeXProtect(ctx, r, kPayloads, out);
}

TEST(XProtectProbe, ReadsReceiptsThroughPlutil) {
  ScriptedRunner runner;
  const std::string plist = Fixture("pkgutil-xprotect-plistconfigdata.plist");
  runner.Answer(kPkgutil, {"--pkg-info-plist", kConfigData}, plist);
  runner.Answer(kPlutil, kPlutilArgs, Fixture("plutil-xprotect-plistconfigdata.json"));
  runner.Exit(kPkgutil, {"--pkg-info-plist", kPayloads}, 1);  // no receipt: skipped
  auto out = RunProbe(runner, XProtectProbes);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Check, "antivirus");
  EXPECT_EQ(out[0].Provider, "apple_xprotect");
  ExpectObservation(out[0],
                    {"observed", "components_detected", kConfigData,
                     {{"installed", "true"}, {"version", "5298.1.1747423177"}, {"installed_unix_seconds", "1747500000"}}},
                    "config data");
  // plutil was fed pkgutil's output unchanged.
  ASSERT_GE(runner.calls().size(), 2u);
  EXPECT_EQ(runner.calls()[1].path, kPlutil);
  EXPECT_EQ(runner.calls()[1].input, plist);
  EXPECT_TRUE(runner.Asked(kPkgutil, {"--pkg-info-plist", kPayloads}));
}

TEST(XProtectProbe, MemberTypesDecideTheFacts) {
  struct Case {
    std::string label, json;
    std::optional<FactMap> facts;  // nullopt: skipped
  } cases[] = {
      {"fraction truncated toward zero", R"({"pkg-version":"2","install-time":1747500000.9})",
       FactMap{{"installed", "true"}, {"version", "2"}, {"installed_unix_seconds", "1747500000"}}},
      {"negative truncated toward zero", R"({"install-time":-1.9})",
       FactMap{{"installed", "true"}, {"installed_unix_seconds", "-1"}}},
      {"beyond 64 bits", R"({"install-time":1e300})", FactMap{{"installed", "true"}}},
      {"wrong member types", R"({"pkg-version":5,"install-time":"1747500000"})", FactMap{{"installed", "true"}}},
      {"null members", R"({"pkg-version":null,"install-time":null})", FactMap{{"installed", "true"}}},
      {"not an object", R"(["pkg-version"])", std::nullopt},
      {"malformed", R"({"pkg-version":"1")", std::nullopt},
      {"trailing text", R"({"pkg-version":"1"} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.Answer(kPkgutil, {"--pkg-info-plist", kPayloads}, "plist");
    runner.Answer(kPlutil, kPlutilArgs, c.json);
    std::vector<Observation> out;
    probeXProtect(base::Context(), runner, kPayloads, out);
    if (!c.facts) {
      EXPECT_TRUE(out.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.label;
    EXPECT_EQ(out[0].Facts, c.facts) << c.label;
  }
  ScriptedRunner plutil_fails;
  plutil_fails.Answer(kPkgutil, {"--pkg-info-plist", kPayloads}, "plist");
  std::vector<Observation> out;
  probeXProtect(base::Context(), plutil_fails, kPayloads, out);
  EXPECT_TRUE(out.empty());
}

TEST(DefenderProbe, ReadsOnlyTheFiveMembers) {
  const std::string long_text(257, 'v');
  const std::string max_text(256, 'v');
  struct Case {
    std::string label, json;
    std::optional<FactMap> facts;
  } cases[] = {
      {"real camel-case document", Fixture("mdatp-health.json"), FactMap{{"healthy", "true"}}},
      {"flag, short text, number", R"({"healthy":true,"definitions_version":"1.425.311.0","definitions_updated":1753782717})",
       FactMap{{"healthy", "true"}, {"definitions_version", "1.425.311.0"}}},
      {"all five", R"({"healthy":false,"real_time_protection_enabled":true,"passive_mode_enabled":false,)"
                   R"("definitions_updated":"Jul 29, 2025 at 11:51:57 AM","definitions_version":"x"})",
       FactMap{{"healthy", "false"}, {"real_time_protection_enabled", "true"}, {"passive_mode_enabled", "false"},
               {"definitions_updated", "Jul 29, 2025 at 11:51:57 AM"}, {"definitions_version", "x"}}},
      {"text length limit", R"({"definitions_version":")" + max_text + R"(","definitions_updated":")" + long_text + "\"}",
       FactMap{{"definitions_version", max_text}}},
      {"other types only", R"({"healthy":null,"passive_mode_enabled":{"value":true},"definitions_version":[]})",
       std::nullopt},
      {"not an object", "true", std::nullopt},
      {"malformed", "{\"healthy\":tru", std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.Answer(kMdatp, {"health", "--output", "json"}, c.json);
    auto out = RunProbe(runner, probeDefender);
    if (!c.facts) {
      EXPECT_TRUE(out.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.label;
    ExpectObservation(out[0], {"observed", "components_detected", "host", *c.facts}, c.label);
  }
  ScriptedRunner absent;
  EXPECT_TRUE(RunProbe(absent, probeDefender).empty());
}

TEST(AutomaticUpdatesProbe, ManagedFirstThenLocal) {
  ScriptedRunner runner;
  const std::string su = "com.apple.SoftwareUpdate";
  runner.Answer(kDefaults, Managed(su, "AutomaticCheckEnabled"), "1\n");
  runner.Answer(kDefaults, Local(su, "AutomaticCheckEnabled"), "0\n");
  runner.Exit(kDefaults, Managed(su, "AutomaticDownload"), 1);
  runner.Answer(kDefaults, Local(su, "AutomaticDownload"), "0\n");
  runner.Answer(kDefaults, Managed(su, "AutomaticallyInstallMacOSUpdates"), "2\n");
  runner.Answer(kDefaults, Local(su, "AutomaticallyInstallMacOSUpdates"), "1\n");
  runner.Answer(kDefaults, Local("com.apple.commerce", "AutoUpdate"), " 1 \n");
  runner.Answer(kDefaults, kLastDate, Fixture("defaults-last-successful-date.txt"));
  auto out = RunProbe(runner, probeAutomaticUpdates);
  ASSERT_EQ(out.size(), 1u);
  ExpectObservation(out[0],
                    {"observed", "update_preferences_observed", "host",
                     {{"automatic_check_configured", "true"},
                      {"automatic_download_configured", "false"},
                      {"app_store_auto_update_configured", "true"},
                      {"last_successful_check", "2024-07-02 16:27:14 +0000"}}},
                    "mixed");
  // A managed answer, even an unusable one, is not followed by the local read.
  EXPECT_FALSE(runner.Asked(kDefaults, Local(su, "AutomaticCheckEnabled")));
  EXPECT_FALSE(runner.Asked(kDefaults, Local(su, "AutomaticallyInstallMacOSUpdates")));
  EXPECT_TRUE(runner.Asked(kDefaults, Local(su, "CriticalUpdateInstall")));
}

TEST(AutomaticUpdatesProbe, LastCheckDateLengthAndNothingReadable) {
  for (size_t n : {127u, 128u}) {
    ScriptedRunner runner;
    runner.Answer(kDefaults, kLastDate, std::string(n, 'd') + "\n");
    auto out = RunProbe(runner, probeAutomaticUpdates);
    ASSERT_EQ(out.size(), 1u);
    if (n == 127) {
      ExpectObservation(out[0], {"observed", "update_preferences_observed", "host",
                                 {{"last_successful_check", std::string(127, 'd')}}}, "127");
    } else {
      ExpectObservation(out[0], kUnavailable, "128");
    }
  }
}

// A Mac without Defender and without pf information, with both XProtect receipts and a console user.
ScriptedRunner TypicalMac() {
  ScriptedRunner r;
  r.Answer(kFdesetup, {"status"}, Fixture("fdesetup-on.txt"));
  r.Answer(kSocketfilterfw, {"--getglobalstate"}, Fixture("socketfilterfw-state2-macos15.txt"));
  r.Exit(kPfctl, {"-s", "info"}, 1);
  r.Answer(kPkgutil, {"--pkg-info-plist", kConfigData}, Fixture("pkgutil-xprotect-plistconfigdata.plist"));
  r.Answer(kPkgutil, {"--pkg-info-plist", kPayloads}, Fixture("pkgutil-xprotect-payloads.plist"));
  // plutil answers by input: the scripted runner keys on arguments only, so both receipts get the same JSON.
  r.Answer(kPlutil, kPlutilArgs, Fixture("plutil-xprotect-payloads.json"));
  r.Answer(kDefaults, kLastDate, Fixture("defaults-last-successful-date.txt"));
  r.Answer("/usr/bin/stat", {"-f", "%u", "/dev/console"}, Fixture("stat-console-501.txt"));
  r.Answer("/bin/launchctl", macScreenLockArgs("501"), Fixture("sysadminctl-immediate.txt"));
  return r;
}

TEST(CollectMac, RunsTheProbesInOrder) {
  ScriptedRunner runner = TypicalMac();
  auto out = CollectMac(base::Context(), runner);
  std::vector<std::string> got;
  for (const auto& o : out) got.push_back(o.Check + "/" + o.Provider + "/" + o.Status);
  EXPECT_THAT(got, ElementsAre("disk_encryption/filevault/observed",
                               "firewall/macos_application_firewall/observed",
                               "antivirus/apple_xprotect/observed", "antivirus/apple_xprotect/observed",
                               "automatic_updates/macos_software_update/observed",
                               "screen_lock/macos_screensaver/observed"));
  EXPECT_EQ(out[2].Scope, kConfigData);
  EXPECT_EQ(out[3].Scope, kPayloads);
  // The queries ran one after another in the probes' order.
  EXPECT_EQ(runner.calls().front().path, kFdesetup);
  EXPECT_EQ(runner.calls()[1].path, kSocketfilterfw);
  EXPECT_EQ(runner.calls()[2].path, kPfctl);

  ScriptedRunner again = TypicalMac();
  EXPECT_EQ(Collect(base::Context(), again).size(), out.size());
}

TEST(CollectMac, CancelledContextLeavesOnlyTheUnavailableObservations) {
  ScriptedRunner runner = TypicalMac();
  auto ctx = base::Context().WithCancel();
  ctx.Cancel();
  auto out = CollectMac(ctx, runner);
  std::vector<std::string> got;
  for (const auto& o : out) got.push_back(o.Check + "/" + o.Status + "/" + o.Reason);
  EXPECT_THAT(got, ElementsAre("disk_encryption/unknown/query_unavailable", "firewall/unknown/query_unavailable",
                               "automatic_updates/unknown/query_unavailable"));
}

}  // namespace
}  // namespace vexa::nativeposture
