// The doctor's path checks name the element that breaks the rule and the command that mends it, and its
// configuration reader still reads a configuration the agent refuses, saying why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/admin/doctor_checks.h"
#include "internal/agent/config_test_util.h"
#include "internal/agent/delivery.h"

namespace vexa::admin {
namespace {

using Level = DoctorCheck::Level;
constexpr uid_t kNobody = 65534;

class DoctorPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests need root to create root-owned files";
    if (!dir_.ok()) GTEST_SKIP() << agent::testutil::PrivateDir::Unavailable();
  }
  std::string Config(const std::string& state, mode_t mode) {
    return dir_.WriteFile("config.json",
                          "{\"endpoint\":\"https://vexa.example/v1/otlp/logs\",\"state_dir\":\"" + state + "\"}", mode);
  }
  agent::testutil::PrivateDir dir_;
};

TEST_F(DoctorPaths, EachBrokenElementIsNamedWithItsMend) {
  const std::string root = dir_.path();
  const std::string good = dir_.WriteFile("good", "x", 0600);
  const std::string open_file = dir_.WriteFile("open", "x", 0644);
  const std::string tool = dir_.WriteFile("tool", "x", 0755);
  const std::string closed = dir_.Mkdir("closed", 0700);
  const std::string wide = dir_.Mkdir("wide", 0775);
  const std::string in_wide = dir_.WriteFile("wide/file", "x", 0600);
  const std::string theirs = dir_.WriteFile("theirs", "x", 0600);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, 0), 0);
  dir_.WriteFile("closed/x", "x", 0600);
  const std::string link = root + "/link";
  ASSERT_EQ(::symlink(closed.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    PathRule rule;
    Level level;
    std::string detail;  // a part of the detail
    std::string action;  // a part of the action
  } cases[] = {
      {good, PathRule::kPrivateFile, Level::kOk, "is protected (root owned, no link, closed to others)", ""},
      {root + "//closed/./", PathRule::kPrivateDir, Level::kOk, closed + " is protected", ""},
      {open_file, PathRule::kPrivateFile, Level::kFailure,
       "breaks \"private file/directory requires mode 0600/0700\": mode 0644", "sudo chmod 600 '" + open_file + "'"},
      {closed, PathRule::kPrivateDir, Level::kOk, "is protected", ""},
      {closed, PathRule::kPrivateFile, Level::kFailure, "it is not a regular file", "restore '" + closed + "'"},
      {good, PathRule::kPrivateDir, Level::kFailure, "it is not a directory", "restore"},
      {in_wide, PathRule::kPrivateFile, Level::kFailure,
       "breaks \"private path must be root owned and not writable by others or symlinked\": " + wide +
           " is writable by group or others (mode 0775)",
       "sudo chmod go-w '" + wide + "'"},
      {theirs, PathRule::kPrivateFile, Level::kFailure, " is owned by uid 65534", "sudo chown root:wheel '" + theirs + "'"},
      {link + "/x", PathRule::kPrivateFile, Level::kFailure, link + " is a symbolic link",
       "replace the link '" + link + "'"},
      {tool, PathRule::kInstalled, Level::kOk, "is protected", ""},
      {in_wide, PathRule::kInstalled, Level::kFailure, "breaks \"untrusted installation path\": " + wide, "go-w"},
      {root + "/missing", PathRule::kPrivateFile, Level::kFailure, root + "/missing does not exist",
       "enrol with the setup helper, which makes it: sudo /usr/local/libexec/vexa-setup-helper -request "},
      {"relative/path", PathRule::kPrivateFile, Level::kFailure, "relative/path is not an absolute path",
       "give an absolute path"},
  };
  for (const auto& c : cases) {
    const DoctorCheck got = pathCheck("path.x", "thing", c.path, c.rule);
    EXPECT_EQ(got.name, "path.x");
    EXPECT_EQ(got.level, c.level) << c.path << ": " << got.detail;
    EXPECT_NE(got.detail.find(c.detail), std::string::npos) << c.path << ": " << got.detail;
    EXPECT_EQ(got.detail.rfind("thing ", 0), 0u) << got.detail;
    EXPECT_NE(got.action.find(c.action), std::string::npos) << c.path << ": " << got.action;
  }
  // A missing target names what makes it on a Mac: the setup helper, the package, or the administrator.
  const struct {
    std::string name, action;
  } missing[] = {
      {"path.config", "sudo /usr/local/libexec/vexa-setup-helper -request <request file>"},
      {"path.state_dir", "sudo /usr/local/libexec/vexa-setup-helper -request <request file>"},
      {"path.program", std::string("sudo installer -pkg vexa-posture-") + agent::kAgentVersion + ".pkg -target /"},
      {"path.launchd_job", std::string("sudo installer -pkg vexa-posture-") + agent::kAgentVersion + ".pkg -target /"},
      {"path.enrollment_code", "write the enrolment code there as a file of root's with mode 0600"},
  };
  for (const auto& m : missing) {
    const DoctorCheck got = pathCheck(m.name, "thing", root + "/missing", PathRule::kPrivateFile);
    EXPECT_NE(got.action.find(m.action), std::string::npos) << m.name << ": " << got.action;
  }
  // A missing target may be a check of its own; an element that breaks the rule never is.
  const DoctorCheck absent = ok("path.x", "none yet");
  EXPECT_EQ(pathCheck("path.x", "thing", root + "/missing", PathRule::kPrivateFile, absent).detail, "none yet");
  EXPECT_EQ(pathCheck("path.x", "thing", open_file, PathRule::kPrivateFile, absent).level, Level::kFailure);
}

TEST_F(DoctorPaths, ShellQuotedActionsSurviveQuotes) {
  const std::string odd = dir_.WriteFile("it's", "x", 0644);
  const DoctorCheck got = pathCheck("path.x", "thing", odd, PathRule::kPrivateFile);
  EXPECT_EQ(got.action, "sudo chmod 600 '" + dir_.path() + "/it'\\''s'");
}

TEST_F(DoctorPaths, ConfigurationReadEvenWhenTheAgentRefusesIt) {
  const std::string state = dir_.Mkdir("state", 0700);
  {
    const LoadedConfig got = loadConfig(Config(state, 0600));
    ASSERT_TRUE(got.cfg);
    EXPECT_EQ(got.check.level, Level::kOk);
    EXPECT_EQ(got.check.detail, "configuration loads: endpoint https://vexa.example/v1/otlp/logs, state directory " +
                                    state + ", interval 3600 s");
  }
  {
    // Readable by others: the agent refuses it, the doctor reads it to check the rest.
    const LoadedConfig got = loadConfig(Config(state, 0644));
    ASSERT_TRUE(got.cfg);
    EXPECT_EQ(got.cfg->StateDir, state);
    EXPECT_EQ(got.check.level, Level::kFailure);
    EXPECT_NE(got.check.detail.find("decodes (endpoint"), std::string::npos) << got.check.detail;
    EXPECT_NE(got.check.detail.find("but the agent refuses it: "), std::string::npos) << got.check.detail;
  }
  struct Case {
    std::string path;
    std::string detail;
    std::string action;
  } cases[] = {
      {dir_.path() + "/absent.json", "cannot be read: ",
       "enrol with the setup helper, which writes it: sudo /usr/local/libexec/vexa-setup-helper -request <request "
       "file> (see the administrators' guide); or give its path with -config"},
      {dir_.WriteFile("bad.json", "{\"endpoint\":1}", 0600), " is invalid: ", "restore the configuration"},
      {dir_.WriteFile("big.json", std::string(agent::kMaxConfigBytes + 1, ' '), 0600), "configuration too large",
       "restore the configuration"},
      {"config.json", "configuration path must be absolute", "give -config an absolute path"},
      {state, "cannot be read: ", "replace it by a regular file of root's with mode 0600, as the setup helper writes"},
  };
  for (const auto& c : cases) {
    const LoadedConfig got = loadConfig(c.path);
    EXPECT_FALSE(got.cfg) << c.path;
    EXPECT_EQ(got.check.level, Level::kFailure) << c.path;
    EXPECT_NE(got.check.detail.find(c.detail), std::string::npos) << c.path << ": " << got.check.detail;
    EXPECT_NE(got.check.action.find(c.action), std::string::npos) << c.path << ": " << got.check.action;
  }
}

}  // namespace
}  // namespace vexa::admin
