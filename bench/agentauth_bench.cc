// The price of the protocol's protection, on loopback against the stand-in service over TLS:
//   BM_Enrolment            a whole enrolment (server-key fetch and verification, sealed enrolment)
//   BM_SealedSignedPost     a 64-record batch signed, sealed, posted and its sealed answer opened
//   BM_PlainPost            the same payload posted plainly over the same kind of connection (baseline)
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "internal/agentauth/enroll.h"
#include "internal/agentauth/exchange.h"
#include "internal/agentauth/http.h"
#include "internal/ueu/otlp.h"
#include "internal/ueu/seal.h"
#include "testing/scratch_dir.h"
#include "testing/service.h"

namespace {

using namespace vexa;

struct Fixture {
  Fixture() {
    dir = testing::MakeProtectedDir("vexa-bench-");
    if (dir.empty()) {
      std::fprintf(stderr, "agentauth_bench: %s\n", testing::ProtectedDirUnavailable().c_str());
      std::abort();
    }
    testing::ServiceOptions o;
    o.lifetime = std::chrono::minutes(10);
    service = std::move(*testing::Service::Start(dir, o));
    agentauth::ClientOptions co;
    co.ca_file = service->CAFile();
    client = agentauth::Client(co);
  }
  ~Fixture() {
    client.reset();
    service->Stop();
    std::filesystem::remove_all(dir);
  }
  base::Time Now() const { return base::SystemClock::Instance().Now(); }
  agentauth::Identity EnrolOne() {
    auto id = *agentauth::New(service->Endpoint());
    auto e = agentauth::Enroll(base::Context(), *client, id, service->core().IssueCode(), "bench", Now());
    if (!e || !id.Accept(e->grant, id.PrivateKey, Now())) std::abort();
    id.Pin(e->server_key);
    return id;
  }
  std::vector<ueu::Sealed> Batch(int n) {
    std::vector<ueu::Sealed> out;
    for (int i = 0; i < n; ++i) {
      nlohmann::json env = {{"evidence_id", "ev-" + std::to_string(chain.Sequence + 1)},
                            {"event_type", "endpoint.disk_encryption.observed"},
                            {"event_time", base::FormatRFC3339Millis(Now())},
                            {"event", {{"outcome", "success"}}},
                            {"fields", {{"enabled", true}, {"method", "FileVault"}}}};
      out.push_back(*ueu::Seal(env, "agent", chain, Now()));
    }
    return out;
  }
  std::string dir;
  std::unique_ptr<testing::Service> service;
  std::unique_ptr<agentauth::HttpClient> client;
  ueu::Chain chain;
};

void BM_Enrolment(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.EnrolOne());
}
BENCHMARK(BM_Enrolment)->Unit(benchmark::kMillisecond);

void BM_SealedSignedPost(benchmark::State& state) {
  Fixture f;
  auto id = f.EnrolOne();
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = f.Batch(64);
    state.ResumeTiming();
    auto payload = agentauth::SignedBatch(id, "vexa-posture", "1", batch, f.Now());
    auto o = agentauth::Post(base::Context(), *f.client, f.service->Endpoint(), "otlp-logs", *payload,
                             id, "bench", f.Now());
    if (!o.ok()) state.SkipWithError(o.error->message().c_str());
  }
}
BENCHMARK(BM_SealedSignedPost)->Unit(benchmark::kMillisecond);

void BM_PlainPost(benchmark::State& state) {
  Fixture f;
  auto id = f.EnrolOne();
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = f.Batch(64);
    std::string payload = *ueu::OTLPRequest("vexa-posture", "1", id.AgentID, id.KeyID, std::nullopt,
                                            "", batch);
    state.ResumeTiming();
    agentauth::HttpRequest req;
    req.method = "POST";
    req.url = f.service->BaseURL() + "/v1/test/plain";
    req.body = payload;
    req.headers.Set("Content-Type", "application/json");
    auto o = agentauth::exchange(*f.client, req, "bench", std::nullopt, "");
    if (!o.ok()) state.SkipWithError(o.error->message().c_str());
  }
}
BENCHMARK(BM_PlainPost)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
