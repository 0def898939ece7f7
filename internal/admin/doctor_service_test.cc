// The doctor's service lines: advice chosen by the kind of the client's error, the clock against the
// answer's Date header, and the whole road against the stand-in service over real TLS.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "internal/admin/doctor_checks.h"
#include "testing/scratch_dir.h"
#include "testing/service.h"

namespace vexa::admin {
namespace {

using Level = DoctorCheck::Level;
using Cause = agentauth::ExchangeError::Cause;

base::Time At(const char* text) { return *base::ParseRFC3339(text); }

base::Error Exchange(Cause cause, const std::string& what) {
  return base::Error::WithKind("http exchange failed: " + what, std::make_shared<agentauth::ExchangeError>(cause));
}

TEST(DoctorService, TLSAdviceFollowsTheErrorsKindNotItsWords) {
  const std::string proxy = "this Mac does not trust the certificate";
  const std::string local = "this Mac's own TLS set-up failed";
  const std::string reach = "check that this Mac may reach vexa.example:443";
  struct Case {
    base::Error err;
    std::string advice;
  } cases[] = {
      {Exchange(Cause::kCertificate, "certificate verify failed: self-signed certificate"), proxy},
      {Exchange(Cause::kTLS, "TLS: sslv3 alert handshake failure"), proxy},
      // Words about certificates or TLS in a local fault or a network fault do not make it the proxy's.
      {Exchange(Cause::kLocal, "cannot load trusted certificate authorities"), local},
      {Exchange(Cause::kLocal, "TLS setup failed"), local},
      {Exchange(Cause::kNetwork, "connection lost (TLS certificate)"), reach},
      {Exchange(Cause::kAnswer, "malformed status line"), reach},
      {base::Error("certificate of TLS, but no kind"), reach},
      // The kind is found through wrapping.
      {base::Error::Prefix("fetch: ", Exchange(Cause::kCertificate, "certificate verify failed: x")), proxy},
  };
  for (const auto& c : cases) {
    const DoctorCheck got = tlsFailure("vexa.example:443", c.err);
    EXPECT_EQ(got.name, "service.tls");
    EXPECT_EQ(got.level, Level::kFailure);
    EXPECT_EQ(got.detail, "TLS connection to vexa.example:443 with the system's trust failed: " + c.err.message());
    EXPECT_EQ(got.action.rfind(c.advice, 0), 0u) << c.err.message() << ": " << got.action;
  }
}

TEST(DoctorService, ClockAgainstTheDateHeader) {
  const base::Time now = At("2026-03-01T12:00:00Z");
  struct Case {
    std::string date;
    Level level;
    std::string detail;
  } cases[] = {
      {"Sun, 01 Mar 2026 12:04:59 GMT", Level::kOk, "this Mac's clock agrees with the service's (within 5 min)"},
      {"Sunday, 01-Mar-26 11:55:01 GMT", Level::kOk, "this Mac's clock agrees with the service's (within 5 min)"},
      {"Sun, 01 Mar 2026 11:50:00 GMT", Level::kWarning, "this Mac's clock is 10 min ahead of the service's"},
      {"Sun, 01 Mar 2026 15:00:00 GMT", Level::kWarning, "this Mac's clock is 3 h behind the service's"},
      {"Sun, 01 Mar 2026 12:00:00 UTC", Level::kWarning, "unreadable Date header"},
      {"Sun, 30 Feb 2026 12:00:00 GMT", Level::kWarning, "unreadable Date header"},
      {"", Level::kWarning, "the answer carried no Date header"},
  };
  for (const auto& c : cases) {
    const DoctorCheck got = clockCheck(now, c.date);
    EXPECT_EQ(got.name, "service.clock");
    EXPECT_EQ(got.level, c.level) << c.date;
    EXPECT_EQ(got.detail, c.detail) << c.date;
    EXPECT_EQ(got.action.empty(), c.level == Level::kOk) << c.date;
  }
}

class DoctorServiceRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vexa::testing::MakeTempDir("vexa-doctor-service-");
    ASSERT_FALSE(dir_.empty());
    auto s = vexa::testing::Service::Start(dir_);
    ASSERT_TRUE(s) << s.error().message();
    service_ = std::move(*s);
    cfg_.Endpoint = service_->Endpoint();
    env_.client.ca_file = service_->CAFile();
  }
  void TearDown() override {
    service_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::map<std::string, DoctorCheck> Run(std::vector<std::string>* ids = nullptr) {
    std::vector<DoctorCheck> out;
    std::vector<std::string> service_ids;
    serviceChecks(base::Context(), cfg_, std::nullopt, env_, out, service_ids);
    if (ids != nullptr) *ids = service_ids;
    std::map<std::string, DoctorCheck> by_name;
    for (const auto& c : out) by_name[c.name] = c;
    return by_name;
  }

  std::string dir_;
  std::unique_ptr<vexa::testing::Service> service_;
  agent::Config cfg_;
  DoctorEnv env_;
};

TEST_F(DoctorServiceRoad, AReachableServiceVerifiesAgainstItsOwnIdentityBeforeEnrolment) {
  std::vector<std::string> ids;
  auto lines = Run(&ids);
  ASSERT_EQ(lines.size(), 4u);
  for (const char* name : {"service.resolve", "service.tls", "service.clock", "service.key"}) {
    EXPECT_EQ(lines[name].level, Level::kOk) << name << ": " << lines[name].detail;
  }
  EXPECT_EQ(lines["service.resolve"].detail, "endpoint host 127.0.0.1 resolves (1 address)");
  EXPECT_NE(lines["service.key"].detail.find("verified against the document's own identity " +
                                             service_->core().Fingerprint() + " (not enrolled: nothing pinned yet)"),
            std::string::npos)
      << lines["service.key"].detail;
  // The service's identity and its key id are names a capture scrubs.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], service_->core().Fingerprint());
}

TEST_F(DoctorServiceRoad, UntrustedCertificateAndRefusedDocument) {
  env_.client.ca_file.clear();  // the system's trust, which knows nothing of the test CA
  auto lines = Run();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines["service.tls"].level, Level::kFailure);
  EXPECT_NE(lines["service.tls"].detail.find("certificate verify failed"), std::string::npos)
      << lines["service.tls"].detail;
  EXPECT_EQ(lines["service.tls"].action.rfind("this Mac does not trust the certificate", 0), 0u);

  env_.client.ca_file = service_->CAFile();
  vexa::testing::Fault f;
  f.path = "/v1/agents/server-key";
  f.status = 500;
  service_->core().InjectFault(f);
  lines = Run();
  EXPECT_EQ(lines["service.tls"].level, Level::kOk);
  EXPECT_EQ(lines["service.key"].level, Level::kFailure);
  EXPECT_EQ(lines["service.key"].detail, "service key document answered HTTP 500");
}

}  // namespace
}  // namespace vexa::admin
