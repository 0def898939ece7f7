#include "internal/probes/probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <utility>

#include "testing/scripted_runner.h"
#include "testing/testdata.h"

namespace vexa::probes {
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
  return vexa::testing::ReadTestdata("internal/probes/testdata/" + name);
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
      // Not encrypted until the restart.
      {"enabled after restart", Fixture("fdesetup-enabled-after-restart.txt"), off},
      {"enabled after restart, then encrypting",
       Fixture("fdesetup-enabled-after-restart.txt") + "Encryption in progress: Pending\n",
       {"observed", "encryption_transition", "startup_volume", {{"transition_in_progress", "true"}}}},
      // A change that needs a restart to finish: the state the line names.
      {"on, restart to finish", Fixture("fdesetup-on-restart-to-finish.txt"), on},
      {"off, restart to finish", Fixture("fdesetup-off-restart-to-finish.txt"), off},
      {"on, restart to finish, then decrypting",
       Fixture("fdesetup-on-restart-to-finish.txt") + "Decryption in progress: Percent completed = 37\n",
       {"observed", "encryption_transition", "startup_volume", {{"transition_in_progress", "true"}}}},
      {"off, comma without the restart sentence", "FileVault is Off, but something else.\n", kUnavailable},
      {"only the deferred line (macOS 13.2.1)", Fixture("fdesetup-deferred-line-macos13.2.1.txt"), kUnavailable},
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
      {"state 2, 2021 wording", Fixture("socketfilterfw-state2-2021.txt"),
       {"observed", "firewall_state_observed", "host", {{"enabled", "true"}}}},
      {"state 2 among other options", Fixture("socketfilterfw-multi-state2.txt"),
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
      {"enabled, older pf", Fixture("pfctl-info-enabled-truncated.txt"), "true"},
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

const std::string kConfigData4369 = kConfigData + "_10_15.16U4369";
const std::string kConfigData4406 = kConfigData + "_10_15.16U4406";
const std::string kPayloads4406 = kPayloads + "_10_15.16U4406";
const std::string kBundlePlist = "/var/protected/xprotect/XProtect.bundle/Contents/Info.plist";
const std::string kOldBundlePlist = "/Library/Apple/System/Library/CoreServices/XProtect.bundle/Contents/Info.plist";

// A Mac whose receipts carry update suffixes: the bare identifiers are unknown to pkgutil.
void SuffixedReceipts(ScriptedRunner& r) {
  r.Exit(kPkgutil, {"--pkg-info-plist", kConfigData}, 1);
  r.Exit(kPkgutil, {"--pkg-info-plist", kPayloads}, 1);
  r.Answer(kPkgutil, {"--pkgs"}, Fixture("pkgutil-pkgs-suffixed.txt"));
  for (const auto& [id, name] : {std::pair{kConfigData4369, "xprotect-plistconfigdata-16U4369"},
                                 std::pair{kConfigData4406, "xprotect-plistconfigdata-16U4406"},
                                 std::pair{kPayloads4406, "xprotect-payloads-16U4406"}}) {
    const std::string plist = Fixture(std::string("pkgutil-") + name + ".plist");
    r.Answer(kPkgutil, {"--pkg-info-plist", id}, plist);
    r.AnswerInput(kPlutil, kPlutilArgs, plist, Fixture(std::string("plutil-") + name + ".json"));
  }
}

TEST(XProtectProbe, NewestSuffixedReceiptUnderTheBareIdentifier) {
  ScriptedRunner runner;
  SuffixedReceipts(runner);
  auto out = RunProbe(runner, XProtectProbes);
  ASSERT_EQ(out.size(), 2u);
  ExpectObservation(out[0],
                    {"observed", "components_detected", kConfigData,
                     {{"installed", "true"}, {"version", "5317"}, {"installed_unix_seconds", "1763078400"}}},
                    "config data: 16U4406 is newer than 16U4369, though listed first");
  ExpectObservation(out[1],
                    {"observed", "components_detected", kPayloads,
                     {{"installed", "true"}, {"version", "151"}, {"installed_unix_seconds", "1763078400"}}},
                    "payloads");
  // Receipts of other packages were not read; of the bundles only the primary copy was looked for (this
  // Mac has none), and only for the configuration data.
  EXPECT_FALSE(runner.Asked(kPkgutil, {"--pkg-info-plist", "com.apple.files.data-template"}));
  EXPECT_THAT(runner.files_read(), ElementsAre(kBundlePlist));
}

TEST(XProtectProbe, ReceiptSelection) {
  const std::string listed = "x";
  struct Receipt {
    std::string id;
    std::optional<std::string> json;  // nullopt: pkgutil fails for it
  };
  struct Case {
    std::string label;
    std::vector<Receipt> receipts;
    std::optional<std::string> want_version;  // nullopt: no observation (and no bundle for payloads)
  } cases[] = {
      {"10.14 form with a dot", {{kPayloads + ".16U4051", R"({"pkg-version":"a","install-time":5})"}}, "a"},
      {"identifiers that only share a prefix are not receipts",
       {{kPayloads + "Extra_1", R"({"pkg-version":"a","install-time":9})"},
        {kPayloads + "_", R"({"pkg-version":"b","install-time":9})"},
        {"x" + kPayloads + "_1", R"({"pkg-version":"c","install-time":9})"},
        {kPayloads + "_2", R"({"pkg-version":"d","install-time":1})"}},
       "d"},
      {"without install time a receipt cannot be the newest",
       {{kPayloads + "_1", R"({"pkg-version":"a"})"}, {kPayloads + "_2", R"({"pkg-version":"b","install-time":"9"})"},
        {kPayloads + "_3", R"({"pkg-version":"c","install-time":-3.5})"}},
       "c"},
      {"damaged and unreadable receipts are skipped",
       {{kPayloads + "_1", R"({"pkg-version":"a","install-time":)"}, {kPayloads + "_2", std::nullopt},
        {kPayloads + "_3", R"(["install-time",7])"}, {kPayloads + "_4", R"({"install-time":2})"}},
       ""},
      {"equal times: the first listed", {{kPayloads + "_1", R"({"pkg-version":"a","install-time":4})"},
                                         {kPayloads + "_2", R"({"pkg-version":"b","install-time":4})"}},
       "a"},
      {"no usable receipt", {{kPayloads + "_1", R"({"pkg-version":"a"})"}, {kPayloads + "_2", std::nullopt}},
       std::nullopt},
      {"none listed", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.Exit(kPkgutil, {"--pkg-info-plist", kPayloads}, 1);
    std::string listing;
    for (const auto& r : c.receipts) {
      listing += r.id + "\n";
      if (!r.json) continue;
      runner.Answer(kPkgutil, {"--pkg-info-plist", r.id}, "plist of " + r.id);
      runner.AnswerInput(kPlutil, kPlutilArgs, "plist of " + r.id, *r.json);
    }
    runner.Answer(kPkgutil, {"--pkgs"}, listing);
    runner.File(kBundlePlist, "bundle");  // never read for the payloads
    std::vector<Observation> out;
    probeXProtect(base::Context(), runner, kPayloads, out);
    if (!c.want_version) {
      EXPECT_TRUE(out.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.label;
    EXPECT_EQ(out[0].Scope, kPayloads) << c.label;
    EXPECT_EQ(out[0].Facts->count("version") ? out[0].Facts->at("version") : "", *c.want_version) << c.label;
    EXPECT_EQ(out[0].Facts->at("installed"), "true") << c.label;
    EXPECT_TRUE(runner.files_read().empty()) << c.label;
  }
}

TEST(XProtectProbe, HundredsOfReceiptsStayWithinTheLimits) {
  // Far more receipts than any Mac keeps: each is read once, and only the first 1024 of them.
  ScriptedRunner runner;
  runner.Exit(kPkgutil, {"--pkg-info-plist", kPayloads}, 1);
  std::string listing;
  for (int i = 0; i < 1500; ++i) {
    const std::string id = kPayloads + "_" + std::to_string(i);
    listing += "com.apple.pkg.Other" + std::to_string(i) + "\n" + id + "\n";
    runner.Answer(kPkgutil, {"--pkg-info-plist", id}, id);
    runner.AnswerInput(kPlutil, kPlutilArgs, id,
                       R"({"pkg-version":")" + std::to_string(i) + R"(","install-time":)" + std::to_string(i) + "}");
  }
  runner.Answer(kPkgutil, {"--pkgs"}, listing);
  std::vector<Observation> out;
  probeXProtect(base::Context(), runner, kPayloads, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Facts->at("version"), "1023");
  EXPECT_EQ(runner.calls().size(), 2u + 2u * 1024u);
  EXPECT_FALSE(runner.Asked(kPkgutil, {"--pkg-info-plist", kPayloads + "_1024"}));

  // A scan whose caller has gone stops at once and reports nothing.
  ScriptedRunner cancelled;
  cancelled.Answer(kPkgutil, {"--pkgs"}, listing);
  auto ctx = base::Context().WithCancel();
  ctx.Cancel();
  out.clear();
  probeXProtect(ctx, cancelled, kConfigData, out);
  EXPECT_TRUE(out.empty());
}

TEST(XProtectProbe, BundleVersionWhenNoReceiptExists) {
  const std::string plist = Fixture("xprotect-bundle-info.plist");
  const FactMap with_version{{"installed", "true"}, {"version", "5328"}};
  struct Case {
    std::string label;
    std::optional<std::string> primary, older;  // file contents; nullopt: missing
    std::map<std::string, std::string> json;    // plutil's answer per input
    std::optional<FactMap> facts;
  } cases[] = {
      {"current location", plist, std::nullopt, {{plist, Fixture("plutil-xprotect-bundle-info.json")}}, with_version},
      {"older location", std::nullopt, plist, {{plist, Fixture("plutil-xprotect-bundle-info.json")}}, with_version},
      {"damaged current plist, older one used", "damaged", plist,
       {{plist, Fixture("plutil-xprotect-bundle-info.json")}}, with_version},
      {"version of the wrong type", plist, std::nullopt,
       {{plist, R"({"CFBundleShortVersionString":5328,"CFBundleVersion":"5328"})"}},
       FactMap{{"installed", "true"}}},
      {"not a dictionary", plist, std::nullopt, {{plist, R"(["5328"])"}}, std::nullopt},
      {"neither exists", std::nullopt, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.Exit(kPkgutil, {"--pkg-info-plist", kConfigData}, 1);
    runner.Answer(kPkgutil, {"--pkgs"}, Fixture("pkgutil-pkgs-macos15.5-fresh.txt"));
    if (c.primary) runner.File(kBundlePlist, *c.primary);
    if (c.older) runner.File(kOldBundlePlist, *c.older);
    for (const auto& [in, json] : c.json) runner.AnswerInput(kPlutil, kPlutilArgs, in, json);
    std::vector<Observation> out;
    probeXProtect(base::Context(), runner, kConfigData, out);
    if (!c.facts) {
      EXPECT_TRUE(out.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.label;
    ExpectObservation(out[0], {"observed", "components_detected", kConfigData, *c.facts}, c.label);
  }
  // The listing failing counts as no receipt; the payloads never come from a bundle.
  ScriptedRunner runner;
  runner.File(kBundlePlist, plist);
  runner.AnswerInput(kPlutil, kPlutilArgs, plist, Fixture("plutil-xprotect-bundle-info.json"));
  auto out = RunProbe(runner, XProtectProbes);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Scope, kConfigData);
}

// The primary copy's text version is the answer whatever the older copy says; the older copy is read
// only when the primary one is missing, untrusted, damaged or without a text version.
TEST(XProtectProbe, ThePrimaryCopyBeforeTheOlderOne) {
  const std::string kUntrusted = "untrusted";  // the file breaks the protected-path rule
  const std::string kDamaged = "damaged";      // plutil cannot convert it
  auto v = [](const std::string& version) { return R"({"CFBundleShortVersionString":")" + version + R"("})"; };
  auto with = [](const std::string& version) { return FactMap{{"installed", "true"}, {"version", version}}; };
  const std::vector<std::string> primary_only{kBundlePlist};
  const std::vector<std::string> both{kBundlePlist, kOldBundlePlist};
  struct Case {
    std::string label;
    std::optional<std::string> primary, older;  // plutil's JSON of the bundle; nullopt: no such file
    std::optional<FactMap> facts;
    std::vector<std::string> read;
  } cases[] = {
      {"older copy ahead (Software Update)", Fixture("plutil-xprotect-bundle-info-5331.json"),
       Fixture("plutil-xprotect-bundle-info-5360.json"), with("5331"), primary_only},
      {"older copy behind (iCloud)", v("5330"), v("5328"), with("5330"), primary_only},
      {"a text version is the version", v("beta"), v("5328"), with("beta"), primary_only},
      {"no primary copy (macOS 14)", std::nullopt, v("5300"), with("5300"), both},
      {"primary copy wrongly owned", kUntrusted, v("5300"), with("5300"), both},
      {"primary copy unreadable", kDamaged, v("5300"), with("5300"), both},
      {"primary version not a text", R"({"CFBundleShortVersionString":5330})", v("5300"), with("5300"), both},
      {"older version not a text either", R"({"CFBundleVersion":"5330"})", R"({"CFBundleShortVersionString":1})",
       FactMap{{"installed", "true"}}, both},
      {"older copy wrongly owned, no primary", std::nullopt, kUntrusted, std::nullopt, both},
      {"both wrongly owned", kUntrusted, kUntrusted, std::nullopt, both},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.Exit(kPkgutil, {"--pkg-info-plist", kConfigData}, 1);
    runner.Answer(kPkgutil, {"--pkgs"}, Fixture("pkgutil-pkgs-macos15.5-fresh.txt"));
    for (const auto& [path, json] : {std::pair{kBundlePlist, c.primary}, std::pair{kOldBundlePlist, c.older}}) {
      if (!json) continue;
      if (*json == kUntrusted) {
        runner.FailFile(path, base::Error("untrusted protected file path"));
        continue;
      }
      runner.File(path, "Info.plist at " + path);
      if (*json != kDamaged) runner.AnswerInput(kPlutil, kPlutilArgs, "Info.plist at " + path, *json);
    }
    std::vector<Observation> out;
    const std::string source = probeXProtect(base::Context(), runner, kConfigData, out);
    EXPECT_EQ(runner.files_read(), c.read) << c.label;
    if (!c.facts) {
      EXPECT_TRUE(out.empty()) << c.label;
      EXPECT_EQ(source, "") << c.label;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.label;
    ExpectObservation(out[0], {"observed", "components_detected", kConfigData, *c.facts}, c.label);
  }
}

// Macs as public accounts describe them, each with the version the XProtect it runs really uses, and
// where that version was read from. On macOS 15 and later the primary copy decides, whether the receipts
// and the older copy lag it (updates over iCloud) or run ahead of it (an update released only through
// Software Update, which the primary copy never got: "stuck on 5324"); without a trusted primary copy,
// and on macOS 14, the receipts do. The payloads (XProtect Remediator) always come from their receipt.
TEST(XProtectProbe, SimulatedMacsReportTheVersionTheirXProtectUses) {
  const std::string kConfigData4411 = kConfigData + "_10_15.16U4411";
  const std::string kPrimary = "primary copy /var/protected/xprotect/XProtect.bundle";
  const std::string kOlder = "older copy /Library/Apple/System/Library/CoreServices/XProtect.bundle";
  struct Case {
    std::string label;
    std::string listing;                  // pkgutil --pkgs
    std::optional<std::string> primary;   // the primary copy's version; "untrusted": refused
    std::optional<std::string> older;     // the older copy's version
    std::string version, source;          // the configuration data's finding
  } cases[] = {
      {"15+, receipt older than the primary copy", "pkgutil-pkgs-suffixed.txt", "5331", "5317", "5331", kPrimary},
      {"15+, stuck: newer receipt and older copy", "pkgutil-pkgs-stuck.txt", "5324", "5325", "5324", kPrimary},
      {"15+, untrusted primary copy: the newest receipt", "pkgutil-pkgs-stuck.txt", "untrusted", "5325", "5325",
       "receipt " + kConfigData4411},
      {"15+, untrusted primary copy and no receipt: the older copy", "pkgutil-pkgs-macos15.5-fresh.txt",
       "untrusted", "5325", "5325", kOlder},
      {"15+, no receipt, older copy ahead", "pkgutil-pkgs-macos15.5-fresh.txt", "5331", "5360", "5331", kPrimary},
      {"14, receipts only", "pkgutil-pkgs-suffixed.txt", std::nullopt, "5317", "5317", "receipt " + kConfigData4406},
  };
  for (const auto& c : cases) {
    ScriptedRunner r;
    SuffixedReceipts(r);
    r.Answer(kPkgutil, {"--pkgs"}, Fixture(c.listing));
    const std::string receipt5325 = Fixture("pkgutil-xprotect-plistconfigdata-5325.plist");
    r.Answer(kPkgutil, {"--pkg-info-plist", kConfigData4411}, receipt5325);
    r.AnswerInput(kPlutil, kPlutilArgs, receipt5325, Fixture("plutil-xprotect-plistconfigdata-5325.json"));
    for (const auto& [path, version] : {std::pair{kBundlePlist, c.primary}, std::pair{kOldBundlePlist, c.older}}) {
      if (!version) continue;
      if (*version == "untrusted") {
        r.FailFile(path, base::Error("untrusted protected file path: owned by uid 501"));
        continue;
      }
      // The two copies are distinct files, though their contents may be alike.
      const std::string plist = Fixture("xprotect-bundle-info-" + *version + ".plist") + "<!-- " + path + " -->\n";
      r.File(path, plist);
      r.AnswerInput(kPlutil, kPlutilArgs, plist, Fixture("plutil-xprotect-bundle-info-" + *version + ".json"));
    }
    const Collection got = collectMacWithOutcomes(base::Context(), r);
    std::map<std::string, std::pair<std::string, std::string>> found;  // scope: version, source
    for (const auto& o : got.observations) {
      if (o.Provider == "apple_xprotect") found[o.Scope].first = o.Facts->count("version") ? o.Facts->at("version") : "";
    }
    for (const auto& p : got.probes) {
      if (p.provider == "apple_xprotect") {
        found[p.scope].second = p.source;
      } else {
        EXPECT_EQ(p.source, "") << c.label << ": " << p.provider;
      }
    }
    EXPECT_EQ(found[kConfigData], std::pair(c.version, c.source)) << c.label;
    // A fresh macOS 15.5 has no payloads receipt either, and the payloads never come from a bundle.
    const bool payloads = c.listing != "pkgutil-pkgs-macos15.5-fresh.txt";
    EXPECT_EQ(found[kPayloads], payloads ? std::pair(std::string("151"), "receipt " + kPayloads4406)
                                         : std::pair(std::string(), std::string()))
        << c.label;
  }
}

TEST(DefenderProbe, ReadsOnlyTheFiveMembers) {
  const std::string long_text(257, 'v');
  const std::string max_text(256, 'v');
  struct Case {
    std::string label, json;
    std::optional<FactMap> facts;
  } cases[] = {
      {"camel-case document", Fixture("mdatp-health.json"),
       FactMap{{"healthy", "true"}, {"real_time_protection_enabled", "true"}, {"passive_mode_enabled", "false"},
               {"definitions_version", "1.425.311.0"}}},
      {"snake case wins over camel case",
       R"({"real_time_protection_enabled":false,"realTimeProtectionEnabled":{"value":true},)"
       R"("definitions_version":7,"definitionsVersion":"1.2"})",
       FactMap{{"real_time_protection_enabled", "false"}}},
      {"camel-case values by the same rules",
       R"({"realTimeProtectionEnabled":true,"passiveModeEnabled":{"value":"on"},"definitionsUpdated":{"value":17},)"
       R"("definitionsVersion":{"value":")" + long_text + R"("}})",
       FactMap{{"real_time_protection_enabled", "true"}, {"passive_mode_enabled", "on"}}},
      {"odd nesting gives nothing",
       R"({"realTimeProtectionEnabled":{"value":{"value":true}},"passiveModeEnabled":{"enabled":true},)"
       R"("definitionsVersion":[{"value":"1"}],"definitionsUpdated":{"value":null},"Healthy":true})",
       std::nullopt},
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

// "Install app updates from the App Store": the key an MDM enforces, then the commerce key, managed and
// local. The first read that succeeds decides, even with an output that is not a flag.
TEST(AutomaticUpdatesProbe, AppStoreUpdatesReadOrder) {
  using V = std::optional<std::string>;  // nullopt: the read fails (key absent)
  struct Case {
    std::string label;
    V managed_su, managed_commerce, local_commerce;
    V want;
    int reads;
  } cases[] = {
      {"MDM's key false blocks the commerce reads", "0", "1", "1", "false", 1},
      {"MDM's key true", "1", {}, "0", "true", 1},
      {"MDM's key not a flag still blocks", "yes", "1", "1", {}, 1},
      {"managed commerce next", {}, "0", "1", "false", 2},
      {"managed commerce not a flag blocks the local read", {}, "2", "1", {}, 2},
      {"the Mac's own commerce value last", {}, {}, "1", "true", 3},
      {"nothing readable", {}, {}, {}, {}, 3},
  };
  const auto su = Managed("com.apple.SoftwareUpdate", "AutomaticallyInstallAppUpdates");
  const auto managed = Managed("com.apple.commerce", "AutoUpdate");
  const auto local = Local("com.apple.commerce", "AutoUpdate");
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.Answer(kDefaults, kLastDate, Fixture("defaults-last-successful-date.txt"));
    for (const auto& [value, args] : {std::pair{c.managed_su, su}, std::pair{c.managed_commerce, managed},
                                      std::pair{c.local_commerce, local}}) {
      if (value) {
        runner.Answer(kDefaults, args, *value + "\n");
      } else {
        runner.Exit(kDefaults, args, 1);
      }
    }
    auto out = RunProbe(runner, probeAutomaticUpdates);
    ASSERT_EQ(out.size(), 1u) << c.label;
    const FactMap facts = out[0].Facts.value_or(FactMap{});
    auto it = facts.find("app_store_auto_update_configured");
    EXPECT_EQ(it == facts.end() ? V() : V(it->second), c.want) << c.label;
    int reads = 0;
    for (const auto& call : runner.calls()) reads += call.args == su || call.args == managed || call.args == local;
    EXPECT_EQ(reads, c.reads) << c.label;
    // The MDM's key is asked before the commerce keys, and never of the Mac's own file.
    EXPECT_TRUE(runner.Asked(kDefaults, su)) << c.label;
    EXPECT_FALSE(runner.Asked(kDefaults, Local("com.apple.SoftwareUpdate", "AutomaticallyInstallAppUpdates")));
  }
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

// A current Apple-silicon laptop as its tools really answer: suffixed XProtect receipts, Defender's
// camelCase JSON, update preferences absent but for the last check's date.
TEST(CollectMac, CurrentMacFromCaptures) {
  ScriptedRunner r;
  r.Answer(kFdesetup, {"status"}, Fixture("fdesetup-on-master-keychain.txt"));
  r.Answer(kSocketfilterfw, {"--getglobalstate"}, Fixture("socketfilterfw-state2-macos15.txt"));
  r.Answer(kPfctl, {"-s", "info"}, Fixture("pfctl-info-enabled.txt"));
  SuffixedReceipts(r);
  r.Answer(kMdatp, {"health", "--output", "json"}, Fixture("mdatp-health.json"));
  r.Answer(kDefaults, kLastDate, Fixture("defaults-last-successful-date.txt"));
  r.Answer("/usr/bin/stat", {"-f", "%u", "/dev/console"}, Fixture("stat-console-501.txt"));
  r.Answer("/bin/launchctl", macScreenLockArgs("501"), Fixture("sysadminctl-immediate.txt"));
  r.Answer("/usr/bin/pmset", {"-g", "custom"}, Fixture("pmset-custom-laptop.txt"));
  auto out = CollectMac(base::Context(), r);
  std::vector<std::string> got;
  for (const auto& o : out) {
    std::string line = o.Check + "/" + o.Provider + "/" + o.Scope + ":";
    for (const auto& [k, v] : o.Facts.value_or(FactMap{})) line += " " + k + "=" + v;
    got.push_back(line);
    EXPECT_TRUE(o.Validate().has_value()) << line;
  }
  EXPECT_THAT(got,
              ElementsAre("disk_encryption/filevault/startup_volume: coverage=startup_volume enabled=true",
                          "firewall/macos_application_firewall/host: enabled=true",
                          "firewall/macos_pf/host: enabled=true",
                          "antivirus/apple_xprotect/" + kConfigData +
                              ": installed=true installed_unix_seconds=1763078400 version=5317",
                          "antivirus/apple_xprotect/" + kPayloads +
                              ": installed=true installed_unix_seconds=1763078400 version=151",
                          "antivirus/microsoft_defender/host: definitions_version=1.425.311.0 healthy=true "
                          "passive_mode_enabled=false real_time_protection_enabled=true",
                          "automatic_updates/macos_software_update/host: last_successful_check=2024-07-02 16:27:14 +0000",
                          "screen_lock/macos_screensaver/uid:501: automatic_lock_configured=true batteries_present=true "
                          "lock_after_seconds=600 lock_paths=display_sleep password_delay_seconds=0 password_required=true"));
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
}  // namespace vexa::probes
