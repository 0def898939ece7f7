// A fleet rollout from one bootstrap key, end to end: the installed enrolment script, run as root the way
// an MDM runs it (address as its argument, the key on standard input), on simulated Macs that differ by
// their hardware serial number, with the real agent against the stand-in service over TLS and a scripted
// launchctl. These are the commands of the administrators' guide's fleet rollout (docs/administrators.md).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agentauth/store.h"
#include "internal/onboarding/paths.h"
#include "internal/onboarding/test_root.h"
#include "testing/test_ca.h"
#include "tests/e2e/instance_front.h"
#include "tests/e2e/simulated_mac.h"

namespace vexa::onboarding {
namespace {

using testfs::Exists;
using testfs::InstallProgram;
using testfs::LaunchctlCalls;
using testfs::MakeDir;
using testfs::PlantSystemFiles;
using testfs::ReadFile;
using testfs::TestRoot;
using testfs::WriteFile;
using Calls = std::vector<std::string>;

constexpr char kEnroll[] = "/usr/local/libexec/vexa-posture-enroll";
constexpr char kAgent[] = "/usr/local/libexec/vexa-posture";
constexpr char kInstalledConfig[] = "/Library/Application Support/VEXA/Posture/config.json";

// What `ioreg -rd1 -c IOPlatformExpertDevice` prints, cut to the lines around the one the script reads:
// the platform expert's entry with its properties, each as "name" = value (the property name is the one
// Apple's technical note TN1103 gives for the system serial number).
std::string ioregStandIn(const std::string& serial) {
  return "#!/bin/sh\ncat <<'EOF'\n"
         "+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000202, registered, matched, active, busy 0 (1 ms), "
         "retain 36>\n"
         "    {\n"
         "      \"IOPlatformUUID\" = \"8A5E1B7C-1D2E-4F30-9A8B-7C6D5E4F3A2B\"\n"
         "      \"IOPlatformSerialNumber\" = \"" + serial + "\"\n"
         "      \"model\" = <\"MacBookPro18,3\">\n"
         "    }\n"
         "EOF\n";
}

// Every regular file below `dir` whose content holds `needle`, links not followed.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    if (ReadFile(it->path()).find(needle) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// Watches every process's argument list while it runs, for a text that must never appear there.
class ArgumentWatch {
 public:
  explicit ArgumentWatch(std::string needle) : needle_(std::move(needle)), thread_([this] { watch(); }) {}
  ~ArgumentWatch() { stop(); }
  // Stops watching; true when the text was never seen.
  bool stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return !seen_;
  }
  int scans() const { return scans_; }

 private:
  void watch() {
    while (!stop_) {
      if (DIR* d = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(d)) {
          if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
          // Plain reads: a process may end while it is read (the stream library throws then).
          const int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) continue;
          std::string args;
          char buf[4096];
          for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) args.append(buf, static_cast<size_t>(n));
          ::close(fd);
          if (args.find(needle_) != std::string::npos) seen_ = true;
        }
        ::closedir(d);
      }
      ++scans_;
      // A breath between scans, so the watch leaves the cores to the runs it watches; every program the
      // script starts with an argument list lives far longer than this.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::string needle_;
  std::atomic<bool> stop_{false}, seen_{false};
  std::atomic<int> scans_{0};
  std::thread thread_;
};

class FleetEnrolmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!root_.ok()) GTEST_SKIP() << TestRoot::Unavailable();
    std::string why;
    if (!e2e::SimulatedMacAvailable(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(MakeDir(root_ / "service", 0700));
    front_ = e2e::InstanceFront::Start(root_ / "service", {}, std::chrono::seconds(600));
    ASSERT_NE(front_, nullptr);
    auto trust = testing::TrustDirectory(front_->CAFile());
    ASSERT_TRUE(trust);
    trust_ = *trust;
    key_ = front_->core().IssueBootstrapKey();
  }

  // A Mac with the package installed (the real agent behind a wrapper that records its arguments, the
  // setup helper, the enrolment script, the log folder the postinstall makes) and its own serial number.
  std::string newMac(const std::string& label, const std::string& serial) {
    const std::string mac = root_ / label;
    EXPECT_TRUE(MakeDir(mac, 0755));
    EXPECT_TRUE(e2e::PrepareSimulatedMac(mac));
    EXPECT_TRUE(PlantSystemFiles(mac));
    EXPECT_TRUE(InstallProgram(VEXA_POSTURE, mac + kAgent + std::string(".real")));
    EXPECT_TRUE(WriteFile(mac + kAgent,
                          "#!/bin/sh\necho \"$*\" >>/usr/local/libexec/vexa-posture.args\n"
                          "exec /usr/local/libexec/vexa-posture.real \"$@\"\n",
                          0755));
    EXPECT_TRUE(InstallProgram(VEXA_SETUP_HELPER, mac + "/usr/local/libexec/vexa-setup-helper"));
    EXPECT_TRUE(InstallProgram(VEXA_ENROLL_SCRIPT, mac + kEnroll));
    EXPECT_TRUE(MakeDir(mac + "/Library/Logs/VEXA", 0700));
    EXPECT_TRUE(WriteFile(mac + "/usr/sbin/ioreg", ioregStandIn(serial), 0755));
    return mac;
  }

  e2e::SimulatedRun run(const std::string& mac, const std::vector<std::string>& argv, const std::string& input = "") {
    return e2e::RunOnSimulatedMac(mac, trust_, argv, input);
  }
  e2e::SimulatedRun enroll(const std::string& mac, const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv = {kEnroll};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(mac, argv, input);
  }
  // enroll with the fleet's key on standard input, as the guide's MDM recipes give it.
  e2e::SimulatedRun enrollWithKey(const std::string& mac, std::vector<std::string> args = {}) {
    args.push_back(front_->Address());
    return enroll(mac, args, key_ + "\n");
  }

  static agentauth::Identity identityOf(const std::string& mac) {
    auto id = agentauth::FileStore(Installation::Under(mac).stateDir).Load();
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : agentauth::Identity{};
  }
  std::string wantedConfig() const {
    return "{\"endpoint\":\"https://" + front_->Address() +
           "/api/v1/otlp/logs\",\"interval_seconds\":3600,\"state_dir\":\"/Library/Application "
           "Support/VEXA/Posture/state\"}";
  }
  size_t enrolRequests() const {
    size_t n = 0;
    for (const auto& r : front_->core().received()) n += r.path == "/v1/agents/enroll";
    return n;
  }
  // The key is in no file of the Mac and was in no argument list the agent was given.
  void expectKeyGone(const std::string& mac) {
    EXPECT_EQ(filesHolding(mac + "/Library", key_), std::vector<std::string>{}) << mac;
    EXPECT_EQ(filesHolding(mac + "/tmp", key_), std::vector<std::string>{}) << mac;
    EXPECT_EQ(ReadFile(mac + kAgent + std::string(".args")).find(key_), std::string::npos) << mac;
    EXPECT_EQ(ReadFile(mac + "/bin/launchctl.calls").find(key_), std::string::npos) << mac;
  }

  TestRoot root_;
  std::unique_ptr<e2e::InstanceFront> front_;
  std::string trust_;
  std::string key_;
};

// printf '%s\n' "$KEY" | sudo /usr/local/libexec/vexa-posture-enroll ADDRESS, on a dozen Macs at once.
TEST_F(FleetEnrolmentTest, ADozenMacsEnrolFromOneKeyUnderTheirSerialNumbersAndDeliver) {
  constexpr int kMacs = 12;
  std::vector<std::string> macs, serials;
  for (int i = 0; i < kMacs; ++i) {
    serials.push_back("C02XK1AB" + std::to_string(1000 + i));
    macs.push_back(newMac("mac" + std::to_string(i), serials.back()));
  }
  ArgumentWatch watch(key_);
  std::vector<e2e::SimulatedRun> runs(kMacs);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kMacs; ++i) threads.emplace_back([&, i] { runs[i] = enrollWithKey(macs[i]); });
    for (auto& t : threads) t.join();
  }
  EXPECT_TRUE(watch.stop()) << "the key was in an argument list";
  EXPECT_GT(watch.scans(), 0);

  std::set<std::string> agents;
  for (int i = 0; i < kMacs; ++i) {
    SCOPED_TRACE(serials[i]);
    EXPECT_EQ(runs[i].status, 0) << runs[i].err;
    EXPECT_EQ(runs[i].out, "");
    EXPECT_NE(runs[i].err.find("vexa-posture-enroll: 0: enrolled as \"" + serials[i] + "\" (agent "), std::string::npos)
        << runs[i].err;
    const agentauth::Identity id = identityOf(macs[i]);
    EXPECT_TRUE(id.Enrolled());
    EXPECT_EQ(id.Name, serials[i]);
    EXPECT_EQ(id.ProfileID, key_.substr(3, 36));
    agents.insert(id.AgentID);
    EXPECT_EQ(ReadFile(macs[i] + kInstalledConfig), wantedConfig());
    EXPECT_EQ(LaunchctlCalls(macs[i]), (Calls{"enable system/net.vexa.posture", "print system/net.vexa.posture",
                                              "kickstart system/net.vexa.posture"}));
    // The agent is told where its configuration is and its name; the key reaches it only in that file.
    const std::string args = ReadFile(macs[i] + kAgent + std::string(".args"));
    EXPECT_EQ(args.rfind("-command enroll -config /Library/Application Support/VEXA/Posture/enroll.", 0), 0u) << args;
    EXPECT_NE(args.find("/config.json -name " + serials[i] + "\n"), std::string::npos) << args;
    expectKeyGone(macs[i]);
    if (i == 0) {  // status names the agent as the fleet's inventory knows it
      const e2e::SimulatedRun status = run(macs[i], {kAgent, "-command", "status"});
      EXPECT_NE(status.out.find("\"name\": \"" + serials[i] + "\""), std::string::npos) << status.out;
      EXPECT_EQ(status.out.find(key_), std::string::npos);
    }
  }
  EXPECT_EQ(agents.size(), static_cast<size_t>(kMacs));

  // Each Mac's agent, as launchd starts it with the installed configuration, delivers a cycle.
  std::vector<e2e::SimulatedRun> cycles(kMacs);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kMacs; ++i) {
      threads.emplace_back([&, i] { cycles[i] = run(macs[i], {kAgent, "-command", "once", "-config", kInstalledConfig}); });
    }
    for (auto& t : threads) t.join();
  }
  std::set<std::string> delivered;
  for (const auto& b : front_->core().batches()) {
    if (b.manifest_ok && b.envelopes_ok && b.records > 0) delivered.insert(b.agent_id);
  }
  for (int i = 0; i < kMacs; ++i) EXPECT_EQ(cycles[i].status, 0) << serials[i] << ": " << cycles[i].err;
  EXPECT_EQ(delivered, agents);
}

// Run again on an enrolled Mac, the script changes nothing and keeps no key; a clash, a bad name, a revoked
// key and an unreachable service each end with their own status and words, and leave no key behind.
TEST_F(FleetEnrolmentTest, RerunsClashesBadNamesAndRevokedKeysAreAnsweredApart) {
  const std::string mac = newMac("mac", "C02XK1ABJGH5");
  const e2e::SimulatedRun first = enrollWithKey(mac);
  ASSERT_EQ(first.status, 0) << first.err;
  const agentauth::Identity enrolled = identityOf(mac);
  const std::string config = ReadFile(mac + kInstalledConfig);
  const size_t requests = front_->core().received().size();

  const e2e::SimulatedRun again = enrollWithKey(mac);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(front_->core().received().size(), requests) << "a rerun talked to the service";
  EXPECT_EQ(identityOf(mac), enrolled);
  EXPECT_EQ(ReadFile(mac + kInstalledConfig), config);
  expectKeyGone(mac);

  // A second Mac that reports the same serial number (a replaced logic board, a cloned name).
  const std::string twin = newMac("twin", "C02XK1ABJGH5");
  for (int attempt = 0; attempt < 2; ++attempt) {  // the MDM's retry reads the same, not "retry later"
    const e2e::SimulatedRun clash = enrollWithKey(twin);
    EXPECT_EQ(clash.status, 11) << clash.err;
    EXPECT_NE(clash.err.find("VEXA refused the agent name \"C02XK1ABJGH5\" (HTTP 409)"), std::string::npos)
        << clash.err;
    EXPECT_NE(clash.err.find("revoke that agent at VEXA"), std::string::npos) << clash.err;
  }
  EXPECT_FALSE(Exists(twin + kInstalledConfig));
  EXPECT_TRUE(LaunchctlCalls(twin).empty());
  expectKeyGone(twin);

  // --name gives the name; a name outside the pattern is refused before anything is sent.
  const std::string named = newMac("named", "C02XK1ABJGH7");
  const size_t before = enrolRequests();
  for (const std::string& bad : std::vector<std::string>{"-lead", "has space", "semi;colon", std::string(129, 'a'), "ünicode"}) {
    const e2e::SimulatedRun r = enrollWithKey(named, {"--name", bad});
    EXPECT_EQ(r.status, 10) << bad << ": " << r.err;
    EXPECT_NE(r.err.find("agent name"), std::string::npos) << r.err;
  }
  EXPECT_EQ(enrolRequests(), before);
  EXPECT_FALSE(Exists(named + "/Library/Application Support/VEXA"));
  const e2e::SimulatedRun r = enrollWithKey(named, {"--name", "lab-mac:17.b_2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(identityOf(named).Name, "lab-mac:17.b_2");

  // A Mac without a serial number (an unnamed logic board) needs --name.
  const std::string blank = newMac("blank", "");
  const e2e::SimulatedRun noSerial = enrollWithKey(blank);
  EXPECT_EQ(noSerial.status, 10) << noSerial.err;
  EXPECT_NE(noSerial.err.find("--name"), std::string::npos) << noSerial.err;

  // A revoked key and an unreachable instance: 11 both, in different words.
  front_->core().RevokeBootstrapKey(key_);
  const std::string late = newMac("late", "C02XK1ABJGH8");
  const e2e::SimulatedRun revoked = enrollWithKey(late);
  EXPECT_EQ(revoked.status, 11) << revoked.err;
  EXPECT_NE(revoked.err.find("If the bootstrap key was revoked or expired, deploy a new one"), std::string::npos)
      << revoked.err;
  expectKeyGone(late);
  const std::string away = newMac("away", "C02XK1ABJGH9");
  const e2e::SimulatedRun down = enroll(away, {"127.0.0.1:1"}, key_ + "\n");
  EXPECT_EQ(down.status, 11) << down.err;
  EXPECT_EQ(down.err.find("VEXA refused"), std::string::npos) << down.err;
  EXPECT_NE(down.err.find("enrolment as \"C02XK1ABJGH9\" failed: "), std::string::npos) << down.err;
  expectKeyGone(away);
  // The right address afterwards enrols (the mistyped one left nothing in the way), with a key not revoked.
  key_ = front_->core().IssueBootstrapKey(key_.substr(3, 36));
  const e2e::SimulatedRun right = enrollWithKey(away);
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(identityOf(away).Name, "C02XK1ABJGH9");
}

// What a killed run or another user left behind: a killed run's key is removed by the next run, and a
// folder of the installation that another user made is refused before the key is written anywhere.
TEST_F(FleetEnrolmentTest, NoKeyOutlivesAKilledRunAndNoneGoesWhereAUserCouldReadIt) {
  const std::string mac = newMac("mac", "C02XK1ABJGH5");
  const std::string base = mac + "/Library/Application Support/VEXA/Posture";
  ASSERT_TRUE(MakeDir(base, 0700));
  ASSERT_TRUE(::chmod((mac + "/Library/Application Support/VEXA").c_str(), 0700) == 0);
  const std::string leftover = base + "/enroll.999999.AbCdEfGh";  // no such process
  ASSERT_TRUE(MakeDir(leftover, 0700));
  ASSERT_TRUE(WriteFile(leftover + "/bootstrap-key", key_ + "\n", 0600));
  const e2e::SimulatedRun r = enrollWithKey(mac);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Exists(leftover));
  expectKeyGone(mac);

  const std::string other = newMac("other", "C02XK1ABJGH6");
  ASSERT_TRUE(MakeDir(other + "/Library/Application Support/VEXA", 0755, testfs::kNobody));
  const size_t before = front_->core().received().size();
  const e2e::SimulatedRun refused = enrollWithKey(other);
  EXPECT_EQ(refused.status, 13) << refused.err;
  EXPECT_NE(refused.err.find("untrusted installation path"), std::string::npos) << refused.err;
  EXPECT_EQ(front_->core().received().size(), before);
  EXPECT_EQ(filesHolding(other + "/Library", key_), std::vector<std::string>{});
  EXPECT_FALSE(Exists(other + "/Library/Application Support/VEXA/Posture"));
}

}  // namespace
}  // namespace vexa::onboarding
