#include "internal/admin/status.h"

#include <errno.h>
#include <sys/stat.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "internal/agentauth/identity.h"
#include "internal/agentauth/store.h"
#include "internal/base/file.h"
#include "internal/agent/config.h"
#include "internal/agent/delivery.h"
#include "internal/agent/last_cycle.h"
#include "internal/probes/platform.h"
#include "internal/agent/queue.h"
#include "internal/base/installation.h"

namespace vexa::admin {

using base::Fail;
using base::Result;
using Json = nlohmann::ordered_json;

namespace {

// An instant as the identity and queue files write it; null for "not set".
Json instant(base::Time t) {
  if (agentauth::IsZero(t)) return nullptr;
  return agentauth::FormatInstant(t);
}

Json orNull(const std::string& s) {
  if (s.empty()) return nullptr;
  return s;
}

// managerState names the state in which the identity manager's next readiness check finds the identity.
std::string managerState(const agentauth::Identity& id, base::Time now) {
  const bool pending = !id.RenewalNonce.empty();
  if (!id.Blocked.empty()) return "blocked";
  if (id.Enrolled() && !pending && now >= id.ExpiresAt) return "expired";
  if (id.Enrolled() && !pending && now < id.RenewAt) return "active";
  if (id.Enrolled()) return pending ? "renewal_pending" : "renewal_due";
  return now < id.NextAttempt ? "enrolment_backoff" : "new";
}

Json identitySection(const agent::Config& cfg, base::Time now, HealthFacts& facts) {
  Json out;
  agentauth::FileStore store(cfg.StateDir);
  auto loaded = store.Load();
  if (!loaded) {
    const bool missing = base::IsNotExist(loaded.error());
    out["status"] = missing ? "missing" : "damaged";
    if (missing) {
      out["detail"] = "no identity file yet; the agent creates one at its first cycle";
    } else {
      out["error"] = loaded.error().message();
    }
    out["enrolled"] = false;
    facts.identityStatus = out["status"];
    if (!missing) facts.identityError = loaded.error().message();
    return out;
  }
  const agentauth::Identity& id = *loaded;
  std::string problem;
  if (id.Endpoint != cfg.Endpoint) {
    problem = "identity belongs to a different VEXA endpoint";
  } else if (auto v = id.Validate(); !v) {
    problem = v.error().message();
  }
  out["status"] = problem.empty() ? "ok" : "invalid";
  if (!problem.empty()) out["error"] = problem;
  out["enrolled"] = id.Enrolled();
  out["agent_id"] = orNull(id.AgentID);
  // The name and profile of a profile enrolment: what the fleet's inventory knows the Mac by.
  out["name"] = orNull(id.Name);
  out["enrollment_profile_id"] = orNull(id.ProfileID);
  out["key_id"] = orNull(id.KeyID);
  out["key_expires_at"] = instant(id.ExpiresAt);
  out["renew_at"] = instant(id.RenewAt);
  out["renewal_pending"] = !id.RenewalNonce.empty();
  out["evidence_mode_ceiling"] = orNull(id.Ceiling);
  facts.identityStatus = out["status"];
  facts.identityError = problem;
  facts.enrolled = id.Enrolled();
  facts.blockReason = id.Blocked;
  facts.backingOff = now < id.NextAttempt;
  facts.failures = id.Failures;
  facts.nextAttempt = id.NextAttempt;
  if (id.Enrolled() && !agentauth::IsZero(id.ExpiresAt)) facts.keyExpiresAt = id.ExpiresAt;
  Json service;
  service["identity"] = orNull(id.Server.Identity);
  service["encryption_key_id"] = orNull(id.Server.EncryptionKey);
  service["encryption_key_expires_at"] = instant(id.Server.NotAfter);
  service["encryption_key_usable"] = id.Server.Usable(now);
  out["service"] = std::move(service);
  Json manager;
  manager["state"] = managerState(id, now);
  manager["failures"] = id.Failures;
  manager["next_attempt"] = instant(id.NextAttempt);
  manager["backing_off"] = now < id.NextAttempt;
  manager["blocked"] = !id.Blocked.empty();
  manager["block_reason"] = orNull(id.Blocked);
  out["manager"] = std::move(manager);
  return out;
}

// The sealing time written into a sealed envelope; null when it cannot be read.
Json evidenceTime(const ueu::Sealed& rec) {
  auto doc = nlohmann::json::parse(rec.Canonical, nullptr, false);
  if (doc.is_object()) {
    auto it = doc.find("evidence_time");
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return nullptr;
}

Json queueSection(const agent::Config& cfg, HealthFacts& facts) {
  Json out;
  auto q = agent::Queue::OpenForReading(cfg.StateDir);
  if (!q) {
    // An empty file is one the agent has not initialised yet (or gave up initialising; it starts afresh).
    struct stat st {};
    const std::string path = agent::cleanPath(cfg.StateDir) + "/" + base::kQueueFileName;
    const bool empty = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
                       agent::privatePath(path, false).has_value();
    if (base::IsNotExist(q.error()) || (empty && !base::Is(q.error(), agent::ErrQueueBusy()))) {
      out["status"] = "missing";
      out["detail"] = "no queue file yet; the agent creates it at its first cycle";
      out["records"] = 0;
    } else if (base::Is(q.error(), agent::ErrQueueBusy())) {
      out["status"] = "busy";
      out["detail"] = "held by a running agent's cycle; ask again when the cycle has ended";
    } else {
      out["status"] = "damaged";
      out["error"] = q.error().message();
      facts.queueError = q.error().message();
    }
    facts.queueStatus = out["status"];
    return out;
  }
  auto sum = (*q)->summary();
  (*q)->Close();
  if (!sum) {
    out["status"] = "damaged";
    out["error"] = sum.error().message();
    facts.queueStatus = "damaged";
    facts.queueError = sum.error().message();
    return out;
  }
  facts.queueStatus = "ok";
  facts.queued = sum->Queued;
  out["status"] = "ok";
  out["records"] = sum->Queued;
  if (sum->Oldest) {
    Json oldest;
    oldest["sequence"] = sum->Oldest->Sequence;
    oldest["event_type"] = sum->Oldest->EventType;
    oldest["event_time"] = agentauth::FormatInstant(sum->Oldest->EventTime);
    oldest["sealed_at"] = evidenceTime(*sum->Oldest);
    facts.oldestSealedAt = sum->Oldest->EventTime;
    if (oldest["sealed_at"].is_string()) {
      if (auto t = base::ParseRFC3339(oldest["sealed_at"].get<std::string>())) facts.oldestSealedAt = *t;
    }
    out["oldest"] = std::move(oldest);
  } else {
    out["oldest"] = nullptr;
  }
  out["chain_sequence"] = sum->Sequence;
  return out;
}

Json lastCycleSection(const agent::Config& cfg, HealthFacts& facts) {
  Json out;
  auto rec = agent::readLastCycle(cfg.StateDir);
  if (!rec) {
    const bool missing = base::IsNotExist(rec.error());
    out["status"] = missing ? "missing" : "damaged";
    if (missing) {
      out["detail"] = "no cycle recorded yet";
    } else {
      out["error"] = rec.error().message();
      facts.lastCycleError = rec.error().message();
    }
    facts.lastCycleStatus = out["status"];
    return out;
  }
  facts.lastCycleStatus = "ok";
  facts.lastCycle = *rec;
  out["status"] = "ok";
  out["started_at"] = agentauth::FormatInstant(rec->StartedAt);
  out["ended_at"] = agentauth::FormatInstant(rec->EndedAt);
  out["outcome"] = rec->Ok ? "ok" : "error";
  out["error"] = orNull(rec->Error);
  out["sealed"] = rec->Sealed;
  out["delivered"] = rec->Delivered;
  if (rec->QueuedAfter) {
    out["queued_after"] = *rec->QueuedAfter;
  } else {
    out["queued_after"] = nullptr;
  }
  return out;
}

Json platformSection(const probes::PlatformInfo& p) {
  Json out;
  out["os"] = orNull(p.os);
  out["product_version"] = orNull(p.productVersion);
  out["build_version"] = orNull(p.buildVersion);
  out["kernel"] = orNull(p.kernel);
  out["kernel_release"] = orNull(p.kernelRelease);
  out["architecture"] = orNull(p.architecture);
  if (!p.error.empty()) out["error"] = p.error;
  return out;
}

Json launchdSection(const probes::JobState& job) {
  Json out;
  out["applicable"] = job.applicable;
  if (!job.applicable) {
    out["detail"] = "no launchctl here: launchd exists only on macOS";
    return out;
  }
  out["job"] = probes::kJobTarget;
  if (!job.error.empty()) {
    out["error"] = job.error;
    return out;
  }
  out["loaded"] = job.loaded;
  out["override"] = orNull(job.launchdOverride);
  if (!job.loaded) return out;
  out["path"] = orNull(job.path);
  out["state"] = orNull(job.state);
  out["running"] = job.running;
  if (job.pid) {
    out["pid"] = *job.pid;
  } else {
    out["pid"] = nullptr;
  }
  out["last_exit"] = orNull(job.lastExit);
  if (job.lastExitCode) {
    out["last_exit_code"] = *job.lastExitCode;
  } else {
    out["last_exit_code"] = nullptr;
  }
  return out;
}

Json healthSection(const std::vector<HealthReason>& reasons) {
  Json out;
  out["status"] = reasons.empty() ? "ok" : "attention";
  Json list = Json::array();
  for (const auto& r : reasons) list.push_back(Json{{"code", r.code}, {"message", r.message}});
  out["reasons"] = std::move(list);
  return out;
}

// Indented by two spaces like the report, with "<", ">" and "&" escaped; those characters occur only
// inside strings of the written form, so replacing them there is exact.
std::string render(const Json& doc) {
  const std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace

Result<StatusSnapshot> gatherStatus(const base::Context& ctx, std::string_view config_path, base::Time now,
                                    probes::Runner& runner) {
  // The checks of LoadConfig that concern the file itself; the state directory is judged below.
  if (config_path.empty() || config_path[0] != '/') return Fail("configuration path must be absolute");
  auto data = agent::readPrivateFile(config_path, agent::kMaxConfigBytes + 1);
  if (!data) return Fail(data.error());
  if (data->size() > agent::kMaxConfigBytes) return Fail("configuration too large");
  auto cfg = agent::decodeConfig(*data);
  if (!cfg) return Fail(cfg.error());

  StatusSnapshot snap;
  HealthFacts& facts = snap.facts;
  facts.intervalSeconds = cfg->IntervalSeconds;
  facts.job = describeJob(ctx, runner);
  Json& doc = snap.document;
  doc["config"] = std::string(config_path);
  doc["version"] = base::kVersion;
  doc["platform"] = platformSection(describePlatform(ctx, runner));
  doc["launchd"] = launchdSection(facts.job);
  doc["endpoint"] = cfg->Endpoint;
  doc["state_dir"] = cfg->StateDir;
  doc["interval_seconds"] = cfg->IntervalSeconds;
  doc["enrollment_code_file"] = orNull(cfg->EnrollmentCodeFile);
  if (auto r = agent::privatePath(cfg->StateDir, true); !r) {
    // Nothing below an untrusted or missing state directory is read.
    doc["state_dir_error"] = r.error().message();
    doc["identity"] = Json{{"status", "unreadable"}, {"error", r.error().message()}, {"enrolled", false}};
    doc["queue"] = Json{{"status", "unreadable"}, {"error", r.error().message()}};
    doc["last_cycle"] = Json{{"status", "unreadable"}, {"error", r.error().message()}};
    facts.stateDirError = r.error().message();
    facts.identityStatus = facts.queueStatus = facts.lastCycleStatus = "unreadable";
  } else {
    doc["identity"] = identitySection(*cfg, now, facts);
    doc["queue"] = queueSection(*cfg, facts);
    doc["last_cycle"] = lastCycleSection(*cfg, facts);
  }
  return snap;
}

Result<StatusOutcome> statusReport(const base::Context& ctx, std::string_view config_path, base::Time now,
                                   probes::Runner& runner) {
  auto snap = gatherStatus(ctx, config_path, now, runner);
  if (!snap) return Fail(snap.error());
  StatusOutcome outcome;
  outcome.reasons = evaluateHealth(snap->facts, now);
  // The verdict comes right after the configuration's path, where a reader looks first.
  Json doc;
  for (auto& [key, value] : snap->document.items()) {
    doc[key] = value;
    if (key == "config") doc["health"] = healthSection(outcome.reasons);
  }
  outcome.text = render(doc);
  return outcome;
}

Result<bool> statusCommand(const base::Context& ctx, std::string_view config_path, std::FILE* out,
                           probes::Runner& runner, const base::Clock& clock) {
  auto outcome = statusReport(ctx, config_path, clock.Now(), runner);
  if (!outcome) return Fail(outcome.error());
  const std::string& text = outcome->text;
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return Fail(base::Error::FromErrno("write standard output", errno));
  }
  return outcome->reasons.empty();
}

}  // namespace vexa::admin
