// A fresh installation of the agent for end-to-end tests: a root-owned private folder holding a state
// directory, an enrolment code file and a configuration that names the stand-in VEXA service, which runs
// over HTTPS on 127.0.0.1 for the length of one test. Tests derive their fixture from it and drive the
// real program with RunAgent.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "internal/agent/config_test_util.h"
#include "testing/service.h"
#include "testing/testdata.h"

namespace vexa::e2e {

inline std::string Slurp(const std::string& path) { return vexa::testing::ReadWholeFile(path); }

class AgentInstallation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the agent runs as root and checks root ownership";
    state_ = dir_.Mkdir("state", 0700);
    testing::ServiceOptions opts;
    opts.lifetime = std::chrono::minutes(10);  // the sanitizer build on a loaded machine is slow
    auto svc = testing::Service::Start(dir_.path(), opts);
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    service_ = std::move(*svc);
    code_text_ = service_->core().IssueCode();
    code_ = dir_.WriteFile("code.txt", code_text_ + "\n", 0600);
    config_ = WriteConfig(service_->Endpoint());
  }
  void TearDown() override {
    if (service_) service_->Stop();
  }

  // Writes the configuration `name` (mode 0600) for the service at `endpoint`, naming the code file when
  // `with_code`; `extra` holds further members, each with its leading comma.
  std::string WriteConfig(const std::string& endpoint, bool with_code = true, const std::string& extra = "",
                          const std::string& name = "config.json") {
    std::string text = "{\"endpoint\":\"" + endpoint + "\",\"state_dir\":\"" + state_ + "\"";
    if (with_code) text += ",\"enrollment_code_file\":\"" + code_ + "\"";
    return dir_.WriteFile(name, text + extra + "}", 0600);
  }

  agent::testutil::PrivateDir dir_;
  std::string state_, code_, code_text_, config_;
  std::unique_ptr<testing::Service> service_;
};

}  // namespace vexa::e2e
