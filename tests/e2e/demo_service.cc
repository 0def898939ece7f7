// vexa-demo-service: the stand-in VEXA service for the local demonstration run (scripts/demo.sh).
//
// It serves HTTPS on 127.0.0.1, prints the endpoint, the CA file to trust and a fresh enrolment code, and
// serves until SIGINT (or its lifetime, 300 seconds, is over). Then it prints what it received and how it
// judged it: every request with its operation, status and signature check; every evidence batch with its
// manifest and chain verdicts; and each delivered envelope with its place in the chain.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "testing/service.h"

namespace {

using nlohmann::json;

const char* Mark(bool ok) { return ok ? "ok" : "FAILED"; }

// The envelopes inside an opened log export document.
std::vector<json> Envelopes(const std::string& body) {
  std::vector<json> out;
  auto doc = vexa::base::ParseJson(body);
  if (!doc || !doc->is_object()) return out;
  for (const auto& rl : doc->value("resourceLogs", json::array())) {
    for (const auto& sl : rl.value("scopeLogs", json::array())) {
      for (const auto& rec : sl.value("logRecords", json::array())) {
        if (!rec.is_object() || !rec.contains("body") || !rec["body"].is_object()) continue;
        auto env = vexa::base::ParseJson(rec["body"].value("stringValue", ""));
        if (env && env->is_object()) out.push_back(*env);
      }
    }
  }
  return out;
}

void Report(vexa::testing::ServiceCore& core) {
  std::printf("\n== What the service received ==\n");
  for (const auto& r : core.received()) {
    std::printf("%-4s %-24s operation=%-10s status=%d signature=%s%s%s\n", r.method.c_str(), r.path.c_str(),
                r.operation.empty() ? "-" : r.operation.c_str(), r.status,
                r.signature_ok ? "verified" : "-", r.note.empty() ? "" : "  note: ", r.note.c_str());
  }
  std::printf("\n== Evidence batches ==\n");
  for (const auto& b : core.batches()) {
    std::printf("agent %s: %zu records, manifest signature %s, envelope hashes and chain %s%s%s\n",
                b.agent_id.c_str(), b.records, Mark(b.manifest_ok), Mark(b.envelopes_ok),
                b.note.empty() ? "" : "  note: ", b.note.c_str());
  }
  std::printf("\n== Delivered envelopes ==\n");
  for (const auto& r : core.received()) {
    if (r.operation == "heartbeat" && !r.body.empty()) std::printf("heartbeat: %s\n", r.body.c_str());
    if (r.operation != "otlp-logs") continue;
    for (const auto& env : Envelopes(r.body)) {
      const json integrity = env.value("integrity", json::object());
      const json prev = integrity.value("previous_evidence_hash", json());
      std::printf("#%lld %s %s at %s (previous %s)\n",
                  static_cast<long long>(integrity.value("sequence", 0LL)),
                  env.value("event_type", "").c_str(), env.value("evidence_id", "").c_str(),
                  env.value("event_time", "").c_str(),
                  prev.is_string() ? prev.get<std::string>().substr(0, 23).c_str() : "none: first record");
    }
  }
  for (const auto& r : core.received()) {
    if (r.operation != "otlp-logs") continue;
    auto envs = Envelopes(r.body);
    if (!envs.empty()) {
      std::printf("\nThe last envelope in full:\n%s\n", envs.back().dump(2).c_str());
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  char dir[] = "/tmp/vexa-demo-service-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("vexa-demo-service: mkdtemp");
    return 1;
  }
  vexa::testing::ServiceOptions options;
  options.lifetime = std::chrono::seconds(300);
  auto service = vexa::testing::Service::Start(dir, options);
  if (!service) {
    std::fprintf(stderr, "vexa-demo-service: %s\n", service.error().message().c_str());
    return 1;
  }
  std::printf("endpoint: %s\nca: %s\ncode: %s\n", (*service)->Endpoint().c_str(), (*service)->CAFile().c_str(),
              (*service)->core().IssueCode().c_str());
  std::fflush(stdout);
  vexa::base::Context ctx = vexa::base::InterruptContext();
  (void)ctx.Sleep(options.lifetime);
  (*service)->Stop();
  Report((*service)->core());
  std::remove((*service)->CAFile().c_str());
  ::rmdir(dir);
  return 0;
}
