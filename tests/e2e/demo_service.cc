// vexa-demo-service: the stand-in VEXA service for the local demonstration run (scripts/demo.sh).
//
// It serves HTTPS on 127.0.0.1, prints the endpoint, the CA file to trust and a fresh enrolment code, and
// serves until SIGINT or until its lifetime is over (300 seconds, or the number of seconds given as its one
// argument, at most a day). Then it prints what it received and how it judged it: every request with its
// operation, status and signature check; every evidence batch with its manifest and chain verdicts; each
// delivered envelope with its place in the chain; and, last, one line with its verdict. It exits with 0
// when every request was answered with success, every request of an enrolled agent carried a verified
// signature and at least one batch arrived with its manifest, hashes and chain intact; else with 3.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// Prints what the service received and returns whether all of it was as it should be.
bool Report(vexa::testing::ServiceCore& core) {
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
  std::vector<std::string> faults;
  for (const auto& r : core.received()) {
    if (r.status < 200 || r.status > 299) {
      faults.push_back(r.method + " " + r.path + " answered " + std::to_string(r.status));
    }
    // Only the unsigned GET of the service key and the enrolment come without the agent's signature.
    const bool signed_request = r.operation == "otlp-logs" || r.operation == "heartbeat" || r.operation == "renew";
    if (signed_request && !r.signature_ok) faults.push_back(r.method + " " + r.path + " without a verified signature");
  }
  if (core.batches().empty()) faults.push_back("no evidence batch arrived");
  for (const auto& b : core.batches()) {
    if (!b.manifest_ok || !b.envelopes_ok) faults.push_back("a batch of agent " + b.agent_id + " failed its checks");
  }
  std::printf("\nservice: ");
  if (faults.empty()) {
    std::printf("%zu requests answered, every signed one verified, %zu batch%s with manifest, hashes and chain "
                "intact\n",
                core.received().size(), core.batches().size(), core.batches().size() == 1 ? "" : "es");
  } else {
    for (size_t i = 0; i < faults.size(); ++i) std::printf("%s%s", i ? "; " : "FAILED: ", faults[i].c_str());
    std::printf("\n");
  }
  std::fflush(stdout);
  return faults.empty();
}

}  // namespace

int main(int argc, char** argv) {
  long lifetime_seconds = 300;
  if (argc == 2) {
    char* end = nullptr;
    lifetime_seconds = std::strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0') lifetime_seconds = 0;
  }
  if (argc > 2 || lifetime_seconds < 1 || lifetime_seconds > 86400) {
    std::fprintf(stderr, "usage: vexa-demo-service [lifetime in seconds, 1 to 86400]\n");
    return 2;
  }
  char dir[] = "/tmp/vexa-demo-service-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("vexa-demo-service: mkdtemp");
    return 1;
  }
  vexa::testing::ServiceOptions options;
  options.lifetime = std::chrono::seconds(lifetime_seconds);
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
  const bool ok = Report((*service)->core());
  std::remove((*service)->CAFile().c_str());
  ::rmdir(dir);
  return ok ? 0 : 3;
}
