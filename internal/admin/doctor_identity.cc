#include "internal/admin/doctor_checks.h"

#include "internal/admin/health.h"
#include "internal/agent/last_cycle.h"
#include "internal/agentauth/store.h"
#include "internal/base/url.h"
#include "internal/base/installation.h"

namespace vexa::admin {

using Level = DoctorCheck::Level;

DoctorCheck identityCheck(const agent::Config& cfg, base::Time now, std::optional<agentauth::Identity>& loaded) {
  const std::string name = "identity";
  auto id = agentauth::FileStore(cfg.StateDir).Load();
  if (!id) {
    if (base::IsNotExist(id.error())) {
      return warning(name, "no identity yet: the agent has not enrolled",
                     "run sudo vexa-posture -command enroll (the configuration must name an enrolment code file)");
    }
    return failure(name, "identity file cannot be used: " + id.error().message(),
                   "restore a backup of the identity file or enrol again with a new code");
  }
  if (id->Endpoint != cfg.Endpoint) {
    return failure(name, "identity belongs to a different VEXA endpoint (" + id->Endpoint + ")",
                   "enrol again with a code for " + cfg.Endpoint);
  }
  if (auto v = id->Validate(); !v) {
    return failure(name, "identity is invalid: " + v.error().message(), "enrol again with a new code");
  }
  loaded = *id;
  if (!id->Blocked.empty()) return failure(name, "agent is blocked: " + id->Blocked, "enrol again with a new code");
  if (!id->Enrolled()) {
    if (now < id->NextAttempt) {
      return warning(name, "not enrolled; enrolment backs off until " + agentauth::FormatInstant(id->NextAttempt) +
                               " after " + std::to_string(id->Failures) + " failures",
                     "check the service checks below and the enrolment code");
    }
    return warning(name, "not enrolled yet", "run sudo vexa-posture -command enroll");
  }
  if (now >= id->ExpiresAt) {
    return failure(name, "agent " + id->AgentID + ": its key expired at " + agentauth::FormatInstant(id->ExpiresAt),
                   "enrol again with a new code");
  }
  if (now < id->NextAttempt) {
    return warning(name, "agent " + id->AgentID + " backs off until " + agentauth::FormatInstant(id->NextAttempt) +
                             " after " + std::to_string(id->Failures) + " failures",
                   "check the service checks below; the agent retries by itself");
  }
  if (id->ExpiresAt - now < std::chrono::hours(24)) {
    return warning(name, "agent " + id->AgentID + ": its key expires at " + agentauth::FormatInstant(id->ExpiresAt),
                   "make sure the agent reaches the service to renew its key");
  }
  return ok(name, "enrolled as agent " + id->AgentID + ", key " + id->KeyID + " valid until " +
                      agentauth::FormatInstant(id->ExpiresAt));
}

void lastCycleCheck(const agent::Config& cfg, const std::optional<agentauth::Identity>& id, base::Time now,
                    std::vector<DoctorCheck>& out) {
  HealthFacts facts;
  facts.intervalSeconds = cfg.IntervalSeconds;
  facts.enrolled = id && id->Enrolled();
  auto rec = agent::readLastCycle(cfg.StateDir);
  if (rec) {
    facts.lastCycleStatus = "ok";
    facts.lastCycle = *rec;
  } else {
    facts.lastCycleStatus = base::IsNotExist(rec.error()) ? "missing" : "damaged";
    facts.lastCycleError = rec.error().message();
  }
  for (const auto& reason : evaluateHealth(facts, now)) {
    if (reason.code.rfind("last_cycle_", 0) != 0) continue;
    out.push_back(warning("last_cycle", reason.message,
                          "read the agent's log (sudo tail " + std::string(base::kAgentLog) + ") and the checks above"));
    return;
  }
  if (!rec) {
    out.push_back(ok("last_cycle", "no cycle recorded yet"));
    return;
  }
  out.push_back(ok("last_cycle", std::string(rec->Ok ? "succeeded" : "failed") + ", ended " +
                                     agentauth::FormatInstant(rec->EndedAt) + ", sealed " +
                                     std::to_string(rec->Sealed) + ", delivered " + std::to_string(rec->Delivered)));
}

probes::EnrolmentNames enrolmentNames(const agent::Config& cfg, bool read_identity) {
  probes::EnrolmentNames names;
  auto addHost = [&](const std::string& endpoint) {
    if (auto url = base::ParseURL(endpoint); url && !url->host.empty()) names.endpoint_hosts.push_back(url->host);
  };
  addHost(cfg.Endpoint);
  if (!read_identity) return names;
  auto id = agentauth::FileStore(cfg.StateDir).Load();
  if (!id) return names;
  names.agent_id = id->AgentID;
  names.key_id = id->KeyID;
  addHost(id->Endpoint);
  for (const std::string* s : {&id->Server.Identity, &id->Server.EncryptionKey}) {
    if (!s->empty()) names.service_ids.push_back(*s);
  }
  return names;
}

}  // namespace vexa::admin
