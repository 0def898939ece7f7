// Shared fixture of the protocol tests: a stand-in service over real TLS in a private directory, an
// HTTPS client that trusts the service's throw-away CA, and helpers to enrol an identity.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/agentauth/enroll.h"
#include "internal/agentauth/exchange.h"
#include "internal/agentauth/http.h"
#include "internal/agentauth/identity.h"
#include "testing/scratch_dir.h"
#include "testing/service.h"

namespace vexa::agentauth {

class FixedClock : public base::Clock {
 public:
  explicit FixedClock(base::Time t) : now(t) {}
  base::Time Now() const override { return now; }
  base::Time now;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vexa::testing::MakeProtectedDir("vexa-test-");
    if (dir_.empty()) GTEST_SKIP() << vexa::testing::ProtectedDirUnavailable();
    auto s = testing::Service::Start(dir_, options_);
    ASSERT_TRUE(s) << s.error().message();
    service_ = std::move(*s);
    ClientOptions o;
    o.ca_file = service_->CAFile();
    client_ = Client(o);
    auto id = New(service_->Endpoint());
    ASSERT_TRUE(id);
    id_ = *id;
  }
  void TearDown() override {
    client_.reset();
    if (service_) service_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  base::Time Now() const { return base::SystemClock::Instance().Now(); }
  testing::ServiceCore& core() { return service_->core(); }

  // Enrols id_ with a fresh code and takes the grant and the service key.
  void EnrolIdentity() {
    auto e = Enroll(ctx_, *client_, id_, core().IssueCode(), "test-agent/1", Now());
    ASSERT_TRUE(e) << e.error().message();
    ASSERT_TRUE(id_.Accept(e->grant, id_.PrivateKey, Now()));
    id_.Pin(e->server_key);
    ASSERT_TRUE(id_.Validate());
  }

  testing::ServiceOptions options_;
  std::string dir_;
  std::unique_ptr<testing::Service> service_;
  std::unique_ptr<HttpClient> client_;
  base::Context ctx_;
  Identity id_;
};

}  // namespace vexa::agentauth
