#include "internal/probes/capture.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/probes/probes.h"
#include "internal/probes/report.h"
#include "testing/capture_replay.h"
#include "testing/scripted_runner.h"
#include "testing/testdata.h"

namespace vexa::probes {
namespace {

using vexa::testing::ScriptedRunner;

std::string Fixture(const std::string& name) {
  return vexa::testing::ReadTestdata("internal/probes/testdata/" + name);
}

inline std::string Slurp(const std::string& path) { return vexa::testing::ReadWholeFile(path); }

// A scratch directory in the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vexa-capture-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::vector<std::string> kPlutilArgs = {"-convert", "json", "-o", "-", "--", "-"};

// A current Apple-silicon laptop as its tools answered on real Macs: the console user is uid 501.
ScriptedRunner SimulatedMac() {
  ScriptedRunner r;
  r.Answer("/usr/bin/fdesetup", {"status"}, Fixture("fdesetup-on-master-keychain.txt"));
  r.Answer("/usr/libexec/ApplicationFirewall/socketfilterfw", {"--getglobalstate"},
           Fixture("socketfilterfw-state2-macos15.txt"));
  r.Answer("/sbin/pfctl", {"-s", "info"}, Fixture("pfctl-info-enabled.txt"));
  r.Exit("/usr/sbin/pkgutil", {"--pkg-info-plist", "com.apple.pkg.XProtectPlistConfigData"}, 1);
  r.Exit("/usr/sbin/pkgutil", {"--pkg-info-plist", "com.apple.pkg.XProtectPayloads"}, 1);
  r.Answer("/usr/sbin/pkgutil", {"--pkgs"}, Fixture("pkgutil-pkgs-suffixed.txt"));
  for (const auto& [id, name] :
       {std::pair{"com.apple.pkg.XProtectPlistConfigData_10_15.16U4369", "xprotect-plistconfigdata-16U4369"},
        std::pair{"com.apple.pkg.XProtectPlistConfigData_10_15.16U4406", "xprotect-plistconfigdata-16U4406"},
        std::pair{"com.apple.pkg.XProtectPayloads_10_15.16U4406", "xprotect-payloads-16U4406"}}) {
    const std::string plist = Fixture(std::string("pkgutil-") + name + ".plist");
    r.Answer("/usr/sbin/pkgutil", {"--pkg-info-plist", id}, plist);
    r.AnswerInput("/usr/bin/plutil", kPlutilArgs, plist, Fixture(std::string("plutil-") + name + ".json"));
  }
  r.Answer("/usr/local/bin/mdatp", {"health", "--output", "json"}, Fixture("mdatp-health.json"));
  r.Answer("/usr/bin/defaults", {"read", "/Library/Preferences/com.apple.SoftwareUpdate", "LastSuccessfulDate"},
           Fixture("defaults-last-successful-date.txt"));
  r.Answer("/usr/bin/stat", {"-f", "%u", "/dev/console"}, Fixture("stat-console-501.txt"));
  r.Answer("/bin/launchctl", macScreenLockArgs("501"), Fixture("sysadminctl-immediate.txt"));
  r.Answer("/usr/bin/pmset", {"-g", "custom"}, Fixture("pmset-custom-laptop.txt"));
  return r;
}

// The people and the name of the simulated Mac.
ScrubSources SimulatedPeople() {
  ScrubSources s;
  s.accounts = {{"jappleseed", "/Users/jappleseed", 501}, {"kim", "/Users/kim", 502}};
  s.host_names = {"Johns-MacBook-Pro.local", "Johns-MacBook-Pro"};
  return s;
}

std::string Describe(const Observation& o) {
  std::string line = o.Check + "/" + o.Provider + "/" + o.Scope + "/" + o.Status + "/" + o.Reason + ":";
  for (const auto& [k, v] : o.Facts.value_or(FactMap{})) line += " " + k + "=" + v;
  return line;
}

TEST(Capture, ASimulatedMacReplaysToTheSameObservations) {
  ScratchDir scratch;
  ScriptedRunner mac = SimulatedMac();
  RecordingRunner recording(mac);
  const auto observed = Collect(base::Context(), recording);
  ASSERT_EQ(consoleUid(recording.queries()), 501u);
  auto dir = CaptureDir::Create(scratch.path() + "/capture");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  const Scrubber scrub(SimulatedPeople(), consoleUid(recording.queries()));
  const std::string report = reportJSON(NewReport(observed, true));
  ASSERT_TRUE(writeCapture(*dir, recording, scrub, "doctor\n", "{}\n", report).has_value());
  EXPECT_EQ(Slurp(dir->path() + "/report.json"), report);

  ScriptedRunner replay;
  auto loaded = vexa::testing::LoadCapture(dir->path(), replay);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const auto again = Collect(base::Context(), replay);
  std::vector<std::string> want, got;
  for (const auto& o : observed) want.push_back(Describe(o));
  for (const auto& o : again) got.push_back(Describe(o));
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.size(), 8u);
  // The same questions in the same order.
  ASSERT_EQ(replay.calls().size(), mac.calls().size());
  for (size_t i = 0; i < mac.calls().size(); ++i) {
    EXPECT_EQ(replay.calls()[i].path, mac.calls()[i].path) << i;
    EXPECT_EQ(replay.calls()[i].args, mac.calls()[i].args) << i;
  }

  // The index describes each query: its files, how it ended.
  auto index = nlohmann::json::parse(Slurp(dir->path() + "/index.json"));
  const auto& first = index["queries"][0];
  EXPECT_EQ(first["path"], "/usr/bin/fdesetup");
  EXPECT_EQ(first["args"], nlohmann::json::array({"status"}));
  EXPECT_EQ(first["stdout"], "q01-fdesetup.stdout.txt");
  EXPECT_EQ(first["exit_status"], 0);
  EXPECT_EQ(first["error"], nullptr);
  EXPECT_EQ(Slurp(dir->path() + "/q01-fdesetup.stdout.txt"), Fixture("fdesetup-on-master-keychain.txt"));
  bool exited_one = false, fed = false;
  for (const auto& q : index["queries"]) {
    exited_one |= q["exit_status"] == 1 && q["error"] == "native query pkgutil exited with status 1";
    fed |= q["stdin"].is_string();
  }
  EXPECT_TRUE(exited_one);
  EXPECT_TRUE(fed);
  struct stat st {};
  ASSERT_EQ(::stat(dir->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir->path() + "/index.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Every Mac captured with "doctor -capture" and kept in testdata/captures/<mac>/ must replay to the
// findings its expected-report.json holds: the "observations" and "diagnostics" of the posture report, as
// the agent's -diagnostics prints them. A capture whose Mac the agent misread is kept with the report it
// should have made; the failure message shows the report the agent makes of it now.
TEST(CapturedMacs, ReplayToTheirExpectedFindings) {
  const std::string root = vexa::testing::TestdataPath("internal/probes/testdata/captures");
  size_t replayed = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
    if (!e.is_directory()) continue;
    const std::string mac = e.path().string();
    SCOPED_TRACE(mac);
    ++replayed;
    ScriptedRunner runner;
    auto loaded = vexa::testing::LoadCapture(mac, runner);
    if (!loaded) {
      ADD_FAILURE() << "capture cannot be replayed: " << loaded.error().message();  // the next Mac still is
      continue;
    }
    // The capture names the console user's account by its placeholder, in the paths the probes read.
    runner.Account("<console-user>");
    const std::string report = reportJSON(NewReport(Collect(base::Context(), runner), true));
    const auto got = nlohmann::json::parse(report);
    const auto want = nlohmann::json::parse(Slurp(mac + "/expected-report.json"), nullptr, false);
    if (!want.is_object()) {
      ADD_FAILURE() << "expected-report.json is missing or not JSON; the agent's report now:\n" << report;
      continue;
    }
    for (const char* member : {"observations", "diagnostics"}) {
      EXPECT_EQ(got.value(member, nlohmann::json::array()), want.value(member, nlohmann::json::array()))
          << member << " differ; the agent's report now:\n"
          << report;
    }
  }
  EXPECT_FALSE(ec) << root << ": " << ec.message();
  EXPECT_GT(replayed, 0u) << "no captured Mac below " << root;
}

TEST(Capture, NoUserNameHostNameOrSerialOfTheSimulatedMacIsWritten) {
  ScratchDir scratch;
  ScriptedRunner mac = SimulatedMac();
  // What such a Mac also prints when asked about its people and its hardware.
  mac.Answer("/usr/bin/stat", {"-f", "%Su", "/dev/console"}, "jappleseed\n");
  mac.Answer("/usr/bin/dscl", {".", "-list", "/Users"}, "_amavisd\ndaemon\njappleseed\nkim\nnobody\nroot\n");
  mac.Answer("/usr/sbin/system_profiler", {"SPHardwareDataType"},
             "Hardware:\n    Model Name: MacBook Pro\n      Serial Number (system): C02XK1ABJGH5\n"
             "      Hardware UUID: 2B1C6F1E-5E0D-4C36-9A3B-6F9E0D1A2B3C\n");
  mac.Answer("/usr/sbin/ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"},
             "  \"IOPlatformSerialNumber\" = \"C02XK1ABJGH5\"\n");
  mac.Fail("/usr/bin/defaults", {"read", "/Users/jappleseed/Library/Preferences/x"},
           base::Error("The domain/default pair of (/Users/jappleseed/Library/Preferences/x) does not exist on "
                       "Johns-MacBook-Pro"));
  mac.File("/Users/jappleseed/Library/x.plist", "<key>SerialNumber</key>\n<string>C02XK1ABJGH5</string>\n");
  RecordingRunner recording(mac);
  Collect(base::Context(), recording);
  for (const auto& [path, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"/usr/bin/stat", {"-f", "%Su", "/dev/console"}},
           {"/usr/bin/dscl", {".", "-list", "/Users"}},
           {"/usr/sbin/system_profiler", {"SPHardwareDataType"}},
           {"/usr/sbin/ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"}},
           {"/usr/bin/defaults", {"read", "/Users/jappleseed/Library/Preferences/x"}}}) {
    (void)recording.Run(base::Context(), path, args, {});
  }
  (void)recording.ReadProtectedFile(base::Context(), "/Users/jappleseed/library/x.plist");
  (void)recording.ReadProtectedFile(base::Context(), "/Users/jappleseed/Library/x.plist");

  auto dir = CaptureDir::Create(scratch.path() + "/capture");
  ASSERT_TRUE(dir.has_value());
  const Scrubber scrub(SimulatedPeople(), consoleUid(recording.queries()));
  ASSERT_TRUE(writeCapture(*dir, recording, scrub, "program /Users/jappleseed/bin/vexa-posture on johns-macbook-pro (kimono)\n",
                           "{\"host\": \"JOHNS-MACBOOK-PRO.local\", \"user\": \"kim\"}\n",
                           "{\"scope\": \"/Users/jappleseed\", \"name\": \"Johns-MacBook-Pro\"}\n")
                  .has_value());
  std::string everything;
  for (const auto& e : std::filesystem::directory_iterator(dir->path())) {
    everything += e.path().filename().string() + "\n" + Slurp(e.path().string()) + "\n";
  }
  std::string lower = everything;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string secret :
       {"jappleseed", "johns-macbook-pro", "c02xk1abjgh5", "2b1c6f1e-5e0d", "\"kim\"", "\nkim\n",
        "00000000-0000-0000-0000-000000000000"}) {
    EXPECT_EQ(lower.find(secret), std::string::npos) << secret << "\n" << everything;
  }
  for (const std::string placeholder :
       {"<console-user>", "<console-home>", "<user-1>", "<host-name>", "<serial-number>", "<identifier>"}) {
    EXPECT_NE(everything.find(placeholder), std::string::npos) << placeholder;
  }
  // Words that merely contain a name stay as they are.
  EXPECT_NE(everything.find("(kimono)"), std::string::npos);
}

// A Mac of a managed fleet: its console user is a directory account with a uid derived from the
// directory's GUID, Defender carries the fleet's device tags and group ids, the package list names the
// company's tools, the host is called "dev" (also a word of "/dev/console"), and the doctor printed the
// agent's enrolment. None of that may reach the capture, and the capture must replay to its own report.
TEST(Capture, AManagedMacLeavesNothingIdentifyingAndReplaysToItsReport) {
  const std::string uid = "1819294961";
  ScriptedRunner mac = SimulatedMac();
  mac.Answer("/usr/bin/stat", {"-f", "%u", "/dev/console"}, uid + "\n");
  mac.Answer("/bin/launchctl", macScreenLockArgs(uid), Fixture("sysadminctl-300-seconds.txt"));
  mac.Fail("/usr/bin/sudo",
           {"-n", "-H", "-u", "#" + uid, "--", "/usr/bin/defaults", "-currentHost", "read", "com.apple.screensaver",
            "idleTime"},
           base::Error("sudo: unknown user #" + uid + " (ana.lopez)"));
  mac.Answer("/usr/local/bin/mdatp", {"health", "--output", "json"},
             R"({"healthy":true,"healthIssues":["fleet group Finance-Laptops"],"orgId":"7d0f1c2e-0000-4a4a-8b8b-acmeorg00001",)"
             R"("edrDeviceTags":[{"key":"GROUP","value":"Finance-Laptops"}],"edrGroupIds":"grp-7731-acme",)"
             R"("managedBy":"AcmeCorp device management","definitionsVersion":"1.425.311.0",)"
             R"("definitionsUpdated":1753782717000,"realTimeProtectionEnabled":{"value":true,"source":"AcmeCorp policy"},)"
             R"("passiveModeEnabled":{"value":false,"tags":["Finance-Laptops"]}})");
  std::string packages;
  for (int i = 0; i < 300; ++i) packages += "com.acmecorp.tool" + std::to_string(i) + "\n";
  mac.Answer("/usr/sbin/pkgutil", {"--pkgs"}, packages + Fixture("pkgutil-pkgs-suffixed.txt") + "com.acmecorp.vpn\n");
  RecordingRunner recording(mac);
  const auto observed = Collect(base::Context(), recording);
  ASSERT_EQ(consoleUid(recording.queries()), 1819294961u);

  ScrubSources people;
  people.accounts = {{"ana.lopez", "/Users/ana.lopez", 1819294961}, {"kim", "/Users/kim", 502}};
  people.host_names = {"dev"};
  people.enrolment.agent_id = "3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f";
  people.enrolment.key_id = "k1.3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f.QmFzZTY0";
  people.enrolment.endpoint_hosts = {"posture.acme-corp.example"};
  people.enrolment.service_ids = {"Zm9vYmFyYmF6cXV4cXV1eA", "svc-key-2026-07"};
  const Scrubber scrub(people, consoleUid(recording.queries()));
  const std::string doctor_text =
      "ok      config    configuration loads: endpoint https://POSTURE.acme-corp.example:8443, state directory\n"
      "ok      identity  agent 3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f, key k1.3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f.QmFzZTY0\n"
      "ok      service   TLS connection to posture.acme-corp.example:8443; host posture.acme-corp.example resolves\n"
      "ok      key       service key svc-key-2026-07 verified against the pinned identity Zm9vYmFyYmF6cXV4cXV1eA\n"
      "ok      program   /usr/local/bin/vexa-posture on dev, console user ana.lopez (uid 1819294961)\n"
      "ok      probes    edrDeviceTags and /dev/console left as they are\n";
  const std::string report = reportJSON(NewReport(observed, true));
  ScratchDir scratch;
  auto dir = CaptureDir::Create(scratch.path() + "/capture");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  ASSERT_TRUE(writeCapture(*dir, recording, scrub, doctor_text, "{\"text\": \"on dev\"}\n", report).has_value());

  std::string everything;
  for (const auto& e : std::filesystem::directory_iterator(dir->path())) {
    everything += e.path().filename().string() + "\n" + Slurp(e.path().string()) + "\n";
  }
  std::string lower = everything;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string identifying :
       {"ana.lopez", "1819294961", "finance-laptops", "grp-7731", "acmecorp", "acmeorg", "3f2a9c1e", "qmfzzty0",
        "acme-corp.example", "zm9vymfy", "svc-key-2026", "on dev", "\"kim\"", "healthissues", "managedby"}) {
    EXPECT_EQ(lower.find(identifying), std::string::npos) << identifying << "\n" << everything;
  }
  for (const std::string kept :
       {"/dev/console", "edrDeviceTags and", "<endpoint-host>:8443", "https://<endpoint-host>:8443", "<key-id>",
        "<agent-id>", "<service-id>", "on <host-name>,", "console user <console-user> (uid 501)", "uid:501",
        "\"#501\"", "com.apple.pkg.XProtectPayloads_10_15.16U4406", "definitionsVersion"}) {
    EXPECT_NE(everything.find(kept), std::string::npos) << kept << "\n" << everything;
  }

  // The replay asks the same questions (the uid's placeholder in place of the uid) and reports the same.
  ScriptedRunner replay;
  auto loaded = vexa::testing::LoadCapture(dir->path(), replay);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const auto again = nlohmann::json::parse(reportJSON(NewReport(Collect(base::Context(), replay), true)));
  const auto captured = nlohmann::json::parse(Slurp(dir->path() + "/report.json"));
  const auto original = nlohmann::json::parse(report);
  for (const char* member : {"observations", "diagnostics"}) {
    EXPECT_EQ(again.value(member, nlohmann::json::array()), captured.value(member, nlohmann::json::array())) << member;
  }
  ASSERT_EQ(again["observations"].size(), original["observations"].size());
  for (size_t i = 0; i < original["observations"].size(); ++i) {
    auto want = original["observations"][i];
    if (want["scope"] == "uid:" + uid) want["scope"] = "uid:501";
    EXPECT_EQ(again["observations"][i], want) << i;
  }
  EXPECT_EQ(again["observations"].size(), 8u) << again.dump(2);
  ASSERT_EQ(replay.calls().size(), mac.calls().size());
}

TEST(Capture, OnlyPeoplesAccountsAreScrubbed) {
  struct Case {
    const char* name;
    uint32_t uid;
    bool person;
  } cases[] = {
      {"ana", 501, true},          {"ana.lopez", 1819294961, true}, {"kim", 65534, true},
      {"root", 0, false},          {"daemon", 1, false},            {"_mbsetupuser", 248, false},
      {"nobody", 4294967294, false}, {"nobody", 65534, false},      {"nfsnobody", 65534, false},
      {"_unknown", 4294967294u, false}, {"", 501, false},           {"helper", 499, false},
  };
  for (const auto& c : cases) EXPECT_EQ(personAccount(c.name, c.uid), c.person) << c.name << " " << c.uid;
}

// A capture comes from elsewhere: its index may name any file, and hold anything where a value belongs.
// Each hostile index is that capture's error, never a read outside the capture or a crash.
TEST(LoadCapture, RefusesHostileIndexes) {
  ScratchDir scratch;
  const std::string query_at =
      R"({"path": "/usr/bin/fdesetup", "args": ["status"], "error": null, "timed_out": false, "exit_status": 0, )";
  auto index = [&](const std::string& stdout_member) {
    return R"({"format": 1, "files": [], "queries": [)" + query_at + R"("stdout": )" + stdout_member + "}]}";
  };
  struct Case {
    std::string name, index, error;  // error: a part of the message; "" when the capture loads
  } cases[] = {
      {"good", index(R"("q01-fdesetup.stdout.txt")"), ""},
      {"parent path", index(R"("../../../../../../etc/passwd")"), "names a file a capture does not hold"},
      {"absolute path", index(R"("/etc/passwd")"), "names a file a capture does not hold"},
      {"path in a name", index(R"("q01-fdesetup.stdout.txt/../../../etc/passwd")"), "does not hold"},
      {"another name", index(R"("passwd")"), "names a file a capture does not hold"},
      {"link out", index(R"("q02-passwd.stdout.txt")"), "capture file q02-passwd.stdout.txt: "},
      {"link to a device", index(R"("q03-zero.stdout.txt")"), "capture file q03-zero.stdout.txt: "},
      {"fifo", index(R"("q04-fifo.stdout.txt")"), "capture file q04-fifo.stdout.txt is not a regular file"},
      {"directory", index(R"("q05-dir.stdout.txt")"), "capture file q05-dir.stdout.txt is not a regular file"},
      {"too large", index(R"("q06-big.stdout.txt")"), "capture file q06-big.stdout.txt exceeds limit"},
      {"missing", index(R"("q07-gone.stdout.txt")"), "capture file q07-gone.stdout.txt: "},
      {"a number for a name", index("7"), "\"stdout\" is neither null nor a text"},
      {"format as a text", R"({"format": "1", "queries": [], "files": []})", "not format 1"},
      {"format 2", R"({"format": 2, "queries": [], "files": []})", "not format 1"},
      {"no files", R"({"format": 1, "queries": []})", "must be lists"},
      {"queries an object", R"({"format": 1, "queries": {}, "files": []})", "must be lists"},
      {"query a number", R"({"format": 1, "queries": [1], "files": []})", "query 1 is not an object"},
      {"path missing", R"({"format": 1, "queries": [{"args": []}], "files": []})", "\"path\" is not a text"},
      {"argument a number", R"({"format": 1, "queries": [{"path": "/x", "args": [1]}], "files": []})",
       "an argument is not a text"},
      {"status a text", R"({"format": 1, "queries": [{"path": "/x", "args": [], "exit_status": "1"}], "files": []})",
       "\"exit_status\" is not a status"},
      {"status too large",
       R"({"format": 1, "queries": [{"path": "/x", "args": [], "exit_status": 99999999999}], "files": []})",
       "\"exit_status\" is not a status"},
      {"timed out a text", R"({"format": 1, "queries": [{"path": "/x", "args": [], "timed_out": "yes"}], "files": []})",
       "\"timed_out\" is not true or false"},
      {"error a list", R"({"format": 1, "queries": [{"path": "/x", "args": [], "error": []}], "files": []})",
       "\"error\" is neither null nor a text"},
      {"file out", R"({"format": 1, "queries": [], "files": [{"path": "/etc/shadow", "file": "../shadow"}]})",
       "file 1: \"file\" names a file a capture does not hold"},
      {"not JSON", "{\"format\": 1,", "not a JSON object"},
      {"a list", "[]", "not a JSON object"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = scratch.path() + "/c" + std::to_string(++n);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::ofstream(dir + "/index.json") << c.index;
    std::ofstream(dir + "/q01-fdesetup.stdout.txt") << "FileVault is On.\n";
    ASSERT_EQ(::symlink("/etc/passwd", (dir + "/q02-passwd.stdout.txt").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir + "/q03-zero.stdout.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir + "/q04-fifo.stdout.txt").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir + "/q05-dir.stdout.txt").c_str(), 0700), 0);
    std::ofstream(dir + "/q06-big.stdout.txt").close();
    ASSERT_EQ(::truncate((dir + "/q06-big.stdout.txt").c_str(), static_cast<off_t>(kQueryOutputLimit + 1)), 0);
    ScriptedRunner runner;
    auto loaded = vexa::testing::LoadCapture(dir, runner);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      EXPECT_EQ(*runner.Run(base::Context(), "/usr/bin/fdesetup", {"status"}, {}), "FileVault is On.\n");
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_THAT(loaded.error().message(), ::testing::HasSubstr(c.error));
    }
  }
  // The index itself is read the same way: not through a link.
  const std::string linked = scratch.path() + "/linked";
  ASSERT_EQ(::mkdir(linked.c_str(), 0700), 0);
  ASSERT_EQ(::symlink((scratch.path() + "/c1/index.json").c_str(), (linked + "/index.json").c_str()), 0);
  ScriptedRunner runner;
  EXPECT_FALSE(vexa::testing::LoadCapture(linked, runner).has_value());
}

TEST(CaptureDir, OnlyANewOrEmptyDirectoryIsUsed) {
  ScratchDir scratch;
  const std::string base = scratch.path();
  ASSERT_EQ(::mkdir((base + "/empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base + "/full").c_str(), 0700), 0);
  std::ofstream(base + "/full/old.txt") << "x";
  std::ofstream(base + "/file") << "x";
  ASSERT_EQ(::symlink((base + "/empty").c_str(), (base + "/link").c_str()), 0);
  struct Case {
    std::string name, error;
  } cases[] = {
      {"new", ""},
      {"empty", ""},
      {"full", "capture directory " + base + "/full exists and is not empty"},
      {"link", "capture directory " + base + "/link is a symbolic link"},
      {"file", "capture path " + base + "/file exists and is not a directory"},
  };
  for (const auto& c : cases) {
    auto dir = CaptureDir::Create(base + "/" + c.name);
    EXPECT_EQ(dir ? "" : dir.error().message(), c.error) << c.name;
    if (!dir) continue;
    struct stat st {};
    ASSERT_EQ(::lstat((base + "/" + c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    EXPECT_TRUE(dir->Write("a.txt", "a").has_value());
    EXPECT_FALSE(dir->Write("a.txt", "b").has_value()) << "files are created exclusively";
  }
  EXPECT_EQ(Slurp(base + "/empty/a.txt"), "a");
}

// A folder that someone else owns or may write is never used: its owner (or anyone who may write it) could
// take the capture over afterwards, swapping report.json for their own. Nothing is written into it.
TEST(CaptureDir, OnlyAFolderOfTheRunningUserThatNobodyElseMayWriteIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ScratchDir scratch;
  const std::string base = scratch.path();
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    std::string error;  // empty: accepted
  } cases[] = {
      {"nobodys", 0777, nobody->pw_uid,
       "is owned by uid " + std::to_string(nobody->pw_uid) + ", not uid 0"},
      {"nobodys-private", 0700, nobody->pw_uid,
       "is owned by uid " + std::to_string(nobody->pw_uid) + ", not uid 0"},
      {"open-to-all", 0777, 0, "is writable by group or others"},
      {"open-to-group", 0770, 0, "is writable by group or others"},
      {"sticky-open", 01777, 0, "is writable by group or others"},
      {"readable", 0755, 0, ""},
  };
  for (const auto& c : cases) {
    const std::string dir = base + "/" + c.name;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto made = CaptureDir::Create(dir);
    if (c.error.empty()) {
      ASSERT_TRUE(made.has_value()) << c.name << ": " << made.error().message();
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
      continue;
    }
    ASSERT_FALSE(made.has_value()) << c.name;
    EXPECT_EQ(made.error().message(), "capture directory " + dir + " " + c.error) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name << ": left as it was";
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << c.name;
  }
}

}  // namespace
}  // namespace vexa::probes
