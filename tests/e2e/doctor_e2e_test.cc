// "vexa-posture -command doctor" end to end: the real program checks a real installation against the
// stand-in VEXA service over HTTPS on 127.0.0.1, healthy and with each kind of fault an administrator
// meets (an untrusted certificate, a service key that does not match the pin, a damaged queue, a wrongly
// owned configuration). The doctor must change nothing, create nothing, send no signed request and,
// with -capture, write what the tools printed without a secret or a name of this machine.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agentauth/identity.h"
#include "internal/agentauth/store.h"
#include "internal/base/encoding.h"
#include "tests/e2e/agent_runner.h"
#include "tests/e2e/installation.h"
#include "tests/e2e/standin_launchctl.h"
#include "testing/installed_program.h"
#include "testing/service.h"
#include "testing/test_ca.h"
#include "testing/testdata.h"

namespace vexa::e2e {
namespace {

using nlohmann::json;

// Every file below `dir` with its bytes, and every directory with its mode.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[e.path().string()] = std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid) + ":" +
                             (S_ISREG(st.st_mode) ? Slurp(e.path().string()) : "");
  }
  return out;
}

class DoctorE2E : public AgentInstallation {
 protected:
  // The doctor checks the program's own path: it runs from a root-only folder, as installed.
  void SetUp() override {
    AgentInstallation::SetUp();
    program_ = testing::InstallProgram(VEXA_POSTURE, dir_.path() + "/libexec");
    ASSERT_FALSE(program_.empty()) << "cannot copy " << VEXA_POSTURE;
  }
  AgentResult Run(const std::vector<std::string>& args, const std::string& ca_file = "") {
    return RunAgent(program_, args, ca_file.empty() ? service_->CAFile() : ca_file);
  }
  AgentResult Enrolled() {
    AgentResult r = Run({"-command", "enroll", "-config", config_});
    EXPECT_EQ(r.status, 0) << r.err;
    r = Run({"-command", "once", "-config", config_});
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  // The doctor's checks by name, from its JSON form.
  std::map<std::string, json> Doctor(int want_status, const std::string& ca_file = "") {
    AgentResult r = Run({"-command", "doctor", "-config", config_, "-format", "json"}, ca_file);
    EXPECT_EQ(r.status, want_status) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.out;
    std::map<std::string, json> checks;
    if (!doc.is_object()) return checks;
    EXPECT_EQ(doc["exit_status"], want_status);
    for (const auto& c : doc["checks"]) checks[c["name"].get<std::string>()] = c;
    return checks;
  }
  size_t SignedRequests() {
    size_t n = 0;
    for (const auto& r : service_->core().received()) n += r.method != "GET" || r.signature_ok;
    return n;
  }

  std::string program_;
};

TEST_F(DoctorE2E, AHealthyAgentPassesEveryCheckWithoutChangingOrSigningAnything) {
  // Never run: the doctor creates neither an identity nor a queue, and says the agent is not enrolled.
  auto fresh = Doctor(3);
  EXPECT_EQ(fresh["identity"]["result"], "warning");
  EXPECT_EQ(fresh["queue.store"]["result"], "ok");
  EXPECT_EQ(fresh["service.key"]["result"], "ok") << fresh["service.key"];
  EXPECT_TRUE(std::filesystem::is_empty(state_)) << "the doctor created a file in the state directory";

  Enrolled();
  const auto before = Snapshot(dir_.path());
  const size_t requests = service_->core().received().size();
  const size_t signed_before = SignedRequests();
  auto checks = Doctor(0);
  for (const std::string name :
       {"config", "path.config", "path.state_dir", "path.identity", "path.queue", "path.enrollment_code",
        "path.program", "identity", "service.resolve", "service.tls", "service.clock", "service.key",
        "queue.store", "queue.records", "queue.oldest", "last_cycle"}) {
    EXPECT_EQ(checks[name]["result"], "ok") << name << ": " << checks[name];
  }
  // Not a Mac: no launchd and no macOS tools, which does not count against health.
  EXPECT_EQ(checks["path.launchd_job"]["result"], "skipped");
  EXPECT_EQ(checks["launchd.job"]["result"], "skipped");
  EXPECT_NE(checks["service.key"]["detail"].get<std::string>().find("verified against the pinned identity " +
                                                                     service_->core().Fingerprint()),
            std::string::npos)
      << checks["service.key"];

  // The text form: one line per check and the verdict.
  AgentResult text = Run({"-command", "doctor", "-config", config_});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out.rfind("vexa-posture doctor: " + config_ + "\n", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("\nok      service.tls  "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nhealthy (exit status 0)\n"), std::string::npos) << text.out;

  // Byte-identical files, nothing created, and only unsigned GETs of the service key document.
  EXPECT_EQ(Snapshot(dir_.path()), before);
  EXPECT_EQ(SignedRequests(), signed_before);
  const auto received = service_->core().received();
  ASSERT_EQ(received.size(), requests + 2);
  for (size_t i = requests; i < received.size(); ++i) {
    EXPECT_EQ(received[i].method, "GET");
    EXPECT_EQ(received[i].path, "/v1/agents/server-key");
  }
}

TEST_F(DoctorE2E, EachFaultNeedsAttentionAndNamesItsCheck) {
  Enrolled();
  const std::string identity_path = state_ + "/identity.json";
  const std::string queue_path = state_ + "/pending.db";
  const std::string good_identity = Slurp(identity_path);
  const std::string good_queue = Slurp(queue_path);

  // A service whose certificate this machine does not trust.
  {
    auto other = testing::TestCA::Make();
    ASSERT_TRUE(other.has_value());
    const std::string other_ca = dir_.path() + "/other-ca.pem";
    ASSERT_TRUE((*other)->WriteCAFile(other_ca).has_value());
    auto checks = Doctor(3, other_ca);
    EXPECT_EQ(checks["service.tls"]["result"], "failure") << checks["service.tls"];
    EXPECT_NE(checks["service.tls"]["detail"].get<std::string>().find("certificate"), std::string::npos)
        << checks["service.tls"];
    EXPECT_EQ(checks["service.key"], json()) << "no key check without a trusted connection";
  }

  // A service key document that does not match the pinned identity: the agent pinned another service.
  {
    testing::ServiceCore foreign(testing::ServiceOptions{});
    json doc = json::parse(foreign.ServerKeyDocument());
    auto id = agentauth::FileStore(state_).Load();
    ASSERT_TRUE(id.has_value());
    id->Server.Identity = doc["identity"]["fingerprint"];
    id->Server.IdentityKey = doc["identity"]["public_key"];
    ASSERT_TRUE(agentauth::FileStore(state_).Save(*id).has_value());
    auto checks = Doctor(3);
    EXPECT_EQ(checks["service.key"]["result"], "failure");
    EXPECT_NE(checks["service.key"]["detail"].get<std::string>().find(
                  "VEXA's identity key does not match the fingerprint in the enrolment credential"),
              std::string::npos)
        << checks["service.key"];
    dir_.WriteFile("state/identity.json", good_identity, 0600);
  }

  // A damaged queue: overwritten as a whole, or one page of it.
  {
    std::string torn = good_queue;
    ASSERT_GT(torn.size(), 3 * 4096u);
    for (size_t i = 2 * 4096; i < 3 * 4096; ++i) torn[i] = static_cast<char>(0xA5);
    for (const std::string& damaged : {std::string(8192, 'x'), torn}) {
      dir_.WriteFile("state/pending.db", damaged, 0600);
      auto checks = Doctor(3);
      EXPECT_EQ(checks["queue.store"]["result"], "failure") << checks["queue.store"];
      EXPECT_EQ(Slurp(queue_path), damaged) << "the doctor repaired nothing";
    }
    dir_.WriteFile("state/pending.db", good_queue, 0600);
  }

  // A configuration owned by someone else: read for the diagnosis, refused as the agent would.
  {
    dir_.Chown("config.json", 1);
    auto checks = Doctor(3);
    EXPECT_EQ(checks["config"]["result"], "failure");
    EXPECT_EQ(checks["path.config"]["result"], "failure");
    EXPECT_NE(checks["path.config"]["detail"].get<std::string>().find(
                  "breaks \"private path must be root owned and not writable by others or symlinked\": " + config_ +
                  " is owned by uid 1"),
              std::string::npos)
        << checks["path.config"];
    EXPECT_EQ(checks["path.config"]["action"], "sudo chown root:wheel '" + config_ + "'");
    EXPECT_EQ(checks["service.tls"]["result"], "ok") << "the rest is still checked";
    dir_.Chown("config.json", 0);
  }
  // A state directory open to its group: the rule and the mode are named; nothing below it is read.
  {
    ASSERT_EQ(::chmod(state_.c_str(), 0750), 0);
    auto checks = Doctor(3);
    EXPECT_EQ(checks["path.state_dir"]["detail"],
              "state directory " + state_ + " breaks \"private file/directory requires mode 0600/0700\": mode 0750");
    EXPECT_EQ(checks["path.state_dir"]["action"], "sudo chmod 700 '" + state_ + "'");
    EXPECT_EQ(checks["identity"]["result"], "skipped");
    EXPECT_EQ(checks["queue.store"]["result"], "skipped");
    ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
  }
  Doctor(0);

  // While a running agent's cycle holds the queue, the doctor neither waits nor disturbs it.
  {
    testing::Fault slow;
    slow.kind = testing::Fault::Kind::kSlow;
    slow.path = "/v1/agents/heartbeat";
    slow.delay = std::chrono::seconds(20);
    service_->core().InjectFault(slow);
    auto beats = [&] {
      size_t n = 0;
      for (const auto& r : service_->core().received()) n += r.path == "/v1/agents/heartbeat";
      return n;
    };
    const size_t before = beats();
    AgentProcess agent(program_, {"-command", "once", "-config", config_}, service_->CAFile());
    for (int i = 0; i < 500 && beats() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(beats(), before);
    auto checks = Doctor(0);
    EXPECT_EQ(checks["queue.store"]["result"], "skipped") << checks["queue.store"];
    service_->core().ClearFaults();
    agent.Signal(SIGINT);
    AgentResult r = agent.Wait();
    EXPECT_EQ(r.err.find("cannot lock posture queue"), std::string::npos) << r.err;
  }

  // Unreadable configurations: status 1, the checklist still says why.
  AgentResult missing = Run({"-command", "doctor", "-config", dir_.path() + "/none.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("failure config  "), std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find("the configuration cannot be read (exit status 1)"), std::string::npos);
  AgentResult bad_flag = Run({"-command", "status", "-capture", dir_.path() + "/c"});
  EXPECT_EQ(bad_flag.status, 2);
  EXPECT_EQ(bad_flag.err.substr(0, bad_flag.err.find('\n')), "flag -capture is only for -command doctor");
  // A relative capture directory is refused as a relative -log is, before anything runs.
  AgentResult relative = Run({"-command", "doctor", "-config", config_, "-capture", "capture"});
  EXPECT_EQ(relative.status, 2);
  EXPECT_EQ(relative.err.substr(0, relative.err.find('\n')),
            "invalid value \"capture\" for flag -capture: capture directory must be absolute");
  EXPECT_EQ(relative.out, "");
}

TEST_F(DoctorE2E, CaptureHoldsWhatTheToolsPrintedAndNoSecretOrName) {
  Enrolled();
  const auto id = agentauth::FileStore(state_).Load();
  ASSERT_TRUE(id.has_value());
  const std::string capture = dir_.path() + "/capture";
  const auto before = Snapshot(state_);
  AgentResult r = Run({"-command", "doctor", "-config", config_, "-capture", capture});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Snapshot(state_), before);
  struct stat st {};
  ASSERT_EQ(::lstat(capture.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  json index = json::parse(Slurp(capture + "/index.json"));
  ASSERT_FALSE(index["queries"].empty());
  // The launchd job is asked first (here launchctl does not exist), then the probes' tools.
  EXPECT_EQ(index["queries"][0]["path"], "/bin/launchctl");
  EXPECT_EQ(index["queries"][1]["path"], "/usr/bin/fdesetup");
  // The capture's checklist is the one shown, with the agent's and the service's names replaced: the
  // terminal keeps them.
  const std::string captured_text = Slurp(capture + "/doctor.txt");
  // The terminal's copy ends with where the capture went, by its real path (the test's folder may lie
  // behind a link, as /tmp does on a Mac).
  char* real = ::realpath(capture.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string written = "capture written to " + std::string(real) + " (review every file before sending it)\n";
  std::free(real);
  ASSERT_GE(r.out.size(), written.size());
  EXPECT_EQ(r.out.substr(r.out.size() - written.size()), written) << r.out;
  EXPECT_EQ(std::count(captured_text.begin(), captured_text.end(), '\n') + 1,
            std::count(r.out.begin(), r.out.end(), '\n'));
  const std::string host_port = service_->Endpoint().substr(std::string("https://").size(),
                                                            service_->Endpoint().find('/', 8) - 8);
  for (const std::string& name : {id->AgentID, id->KeyID, id->Server.Identity, host_port}) {
    EXPECT_NE(r.out.find(name), std::string::npos) << name << " is not shown:\n" << r.out;
  }
  for (const std::string placeholder : {"<agent-id>", "<key-id>", "<service-id>", "<endpoint-host>"}) {
    EXPECT_NE(captured_text.find(placeholder), std::string::npos) << placeholder << ":\n" << captured_text;
  }
  EXPECT_EQ(json::parse(Slurp(capture + "/doctor.json"))["exit_status"], 0);
  // The capture's report holds the findings the agent's own -diagnostics report gives on this machine.
  const json captured = json::parse(Slurp(capture + "/report.json"), nullptr, false);
  AgentResult report = Run({"-diagnostics"});
  ASSERT_EQ(report.status, 0) << report.err;
  const json own = json::parse(report.out, nullptr, false);
  ASSERT_TRUE(captured.is_object() && own.is_object()) << report.out;
  for (const char* member : {"observations", "diagnostics"}) {
    EXPECT_EQ(captured.value(member, json::array()), own.value(member, json::array())) << member;
  }
  std::string everything;
  for (const auto& e : std::filesystem::directory_iterator(capture)) {
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
    everything += Slurp(e.path().string());
  }
  const size_t dot = code_text_.find('.');
  const std::string code_secret = code_text_.substr(dot + 1, code_text_.rfind('.') - dot - 1);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string endpoint_host = host_port.substr(0, host_port.rfind(':'));
  for (const std::string& secret : {code_text_, code_secret, id->PrivateKey, id->PairwiseKey, std::string(host),
                                    id->AgentID, id->KeyID, id->Server.Identity, id->Server.EncryptionKey,
                                    endpoint_host}) {
    if (secret.size() < 4) continue;
    EXPECT_EQ(everything.find(secret), std::string::npos) << "a secret or name in the capture";
  }

  // For scripts the standard output stays one JSON document; where the capture went is on standard error.
  const std::string for_scripts = dir_.path() + "/capture-json";
  AgentResult as_json = Run({"-command", "doctor", "-config", config_, "-format", "json", "-capture", for_scripts});
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_TRUE(json::accept(as_json.out)) << as_json.out;
  EXPECT_NE(as_json.err.find("capture written to "), std::string::npos) << as_json.err;

  // A capture directory is never reused, nor one that is a link or a file: refused like any unusable
  // argument (status 2) before anything is checked.
  ASSERT_EQ(::symlink(capture.c_str(), (dir_.path() + "/link").c_str()), 0);
  dir_.WriteFile("file", "", 0600);
  const struct {
    std::string path, err;
  } refused[] = {
      {capture, "capture directory " + capture + " exists and is not empty"},
      {dir_.path() + "/link", "capture directory " + dir_.path() + "/link is a symbolic link"},
      {dir_.path() + "/file", "capture path " + dir_.path() + "/file exists and is not a directory"},
      {dir_.path() + "/none/capture", "create capture directory " + dir_.path() + "/none/capture: "},
  };
  const size_t requests = service_->core().received().size();
  for (const auto& c : refused) {
    AgentResult again = Run({"-command", "doctor", "-config", config_, "-capture", c.path});
    EXPECT_EQ(again.status, 2) << c.path;
    EXPECT_EQ(again.err.rfind("vexa-posture: " + c.err, 0), 0u) << again.err;
    EXPECT_EQ(again.out, "");
  }
  EXPECT_EQ(service_->core().received().size(), requests) << "a refused capture stops the doctor before any check";

  // An empty folder that another user made and left open to all: its owner could take the capture over
  // afterwards (replace report.json). Refused, and nothing is written into it.
  if (::geteuid() == 0) {
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string theirs = dir_.path() + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    AgentResult taken = Run({"-command", "doctor", "-config", config_, "-capture", theirs});
    EXPECT_EQ(taken.status, 2);
    EXPECT_EQ(taken.err.rfind("vexa-posture: capture directory " + theirs + " is owned by uid " +
                                  std::to_string(nobody->pw_uid) + ", not uid 0",
                              0),
              0u)
        << taken.err;
    EXPECT_EQ(taken.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(theirs));
  }

  // A capture that fails half-way (here: files may not grow past 512 bytes, and the doctor writes no other
  // file): the whole checklist is still printed, then the reason, and the status is 1.
  const std::string small = dir_.path() + "/small";
  AgentResult half = RunAgent("/bin/sh",
                              {"-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", program_, "-command", "doctor",
                               "-config", config_, "-capture", small},
                              service_->CAFile());
  EXPECT_EQ(half.status, 1) << half.out << half.err;
  EXPECT_NE(half.out.find("\nhealthy (exit status 0)\n"), std::string::npos) << half.out;
  EXPECT_EQ(half.err.rfind("vexa-posture: write capture " + small + ": ", 0), 0u) << half.err;
  EXPECT_NE(half.err.find("File too large"), std::string::npos) << half.err;
}

// "status" and the doctor judge the launchd job alike, wherever launchctl exists: here a stand-in at its
// real path answers as a Mac does, for a job that runs, one disabled (in both forms of print-disabled),
// one that is loaded without a process and one that is not loaded.
TEST_F(DoctorE2E, StatusAndDoctorGiveOneVerdictOnTheLaunchdJob) {
  StandInLaunchctl launchctl(dir_.path() + "/launchctl");
  ASSERT_TRUE(launchctl.ok());
  Enrolled();
  // The job description launchd names in its answer, installed as the package does.
  dir_.Mkdir("LaunchDaemons", 0755);
  const std::string plist = dir_.WriteFile("LaunchDaemons/net.vexa.posture.plist", "<plist/>\n", 0644);
  auto testdata = [](const std::string& name) {
    return vexa::testing::ReadTestdata("internal/probes/testdata/" + name);
  };
  std::string stopped = testdata("launchctl-print-exited.txt");
  const std::string installed = "/Library/LaunchDaemons/net.vexa.posture.plist";
  stopped.replace(stopped.find(installed), installed.size(), plist);
  std::string running = stopped;
  running.replace(running.find("state = not running"), 19, "state = running");
  running.replace(running.find("\truns = 4"), 0, "\tpid = 4242\n");
  const std::string enabled = "disabled services = {\n\t\"net.vexa.posture\" => enabled\n}\n";
  const std::string start = "sudo launchctl enable system/net.vexa.posture && sudo launchctl bootstrap system ";

  const struct Case {
    std::string name, print, disabled;
    std::vector<std::string> codes;
    std::string doctor_result, action;
  } cases[] = {
      {"running", running, enabled, {}, "ok", ""},
      {"disabled, current form", "", testdata("launchctl-print-disabled-macos14.txt"), {"job_disabled"}, "failure",
       start + installed + "; on macOS 13 and later also allow it under System Settings > General > Login Items"},
      {"disabled, older form", "", testdata("launchctl-print-disabled-macos10.13.txt"), {"job_disabled"}, "failure",
       start + installed + "; on macOS 13 and later"},
      {"disabled while running", running, testdata("launchctl-print-disabled-macos14.txt"), {"job_disabled"},
       "failure", "sudo launchctl enable system/net.vexa.posture; on macOS 13"},
      {"loaded, not running", stopped, enabled, {"job_not_running"}, "warning",
       "read the agent's log (sudo tail /Library/Logs/VEXA/vexa-posture.log)"},
      {"not loaded", "", enabled, {"job_not_loaded"}, "failure", start + installed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.print.empty() ? launchctl.NotLoaded() : launchctl.Loaded(c.print);
    launchctl.Disabled(c.disabled);
    const int want = c.codes.empty() ? 0 : 3;

    AgentResult status = RunAgent(program_, {"-command", "status", "-config", config_}, service_->CAFile(),
                                  {launchctl.overlay()});
    if (status.status >= 120 && status.status <= 123) GTEST_SKIP() << "no private overlay mount here: " << status.err;
    EXPECT_EQ(status.status, want) << status.out << status.err;
    const json doc = json::parse(status.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << status.out;
    std::vector<std::string> codes;
    for (const auto& r : doc["health"]["reasons"]) codes.push_back(r["code"]);
    EXPECT_EQ(codes, c.codes) << doc["health"];
    EXPECT_EQ(doc["launchd"]["applicable"], true);

    AgentResult doctor = RunAgent(program_, {"-command", "doctor", "-config", config_, "-format", "json"},
                                  service_->CAFile(), {launchctl.overlay()});
    // With launchctl present this machine counts as a Mac, yet it has none of the probes' tools: the
    // doctor rightly warns about each probe, so it needs attention in every case; apart from those lines
    // a running job leaves it clean.
    EXPECT_EQ(doctor.status, 3) << doctor.out << doctor.err;
    std::map<std::string, json> checks;
    for (const auto& e : json::parse(doctor.out, nullptr, false).value("checks", json::array())) {
      checks[e["name"].get<std::string>()] = e;
    }
    if (want == 0) {
      for (const auto& [name, check] : checks) {
        if (name.rfind("probe.", 0) == 0) continue;
        EXPECT_TRUE(check["result"] == "ok" || check["result"] == "skipped") << check;
      }
    }
    EXPECT_EQ(checks["launchd.job"]["result"], c.doctor_result) << checks["launchd.job"];
    EXPECT_EQ(checks["path.launchd_job"]["result"], c.print.empty() ? "failure" : "ok") << checks["path.launchd_job"];
    if (!c.action.empty()) {
      EXPECT_EQ(checks["launchd.job"]["action"].get<std::string>().rfind(c.action, 0), 0u) << checks["launchd.job"];
    }
    if (c.print.empty()) {
      // Not loaded: the installed description is checked, and this machine has none.
      EXPECT_NE(checks["path.launchd_job"]["detail"].get<std::string>().find(installed + " does not exist"),
                std::string::npos)
          << checks["path.launchd_job"];
    }
  }
}

}  // namespace
}  // namespace vexa::e2e
