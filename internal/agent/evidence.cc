#include "internal/agent/evidence.h"

#include <chrono>

#include "internal/agentauth/identity.h"
#include "internal/crypto/random.h"
#include "internal/probes/report.h"
#include "internal/posturemodel/coverage.h"
#include "internal/ueu/catalogue.h"
#include "internal/base/installation.h"

namespace vexa::agent {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr const char* kApplicationID = base::kAgentName;
constexpr const char* kApplicationVersion = base::kVersion;
constexpr const char* kPlatform = "darwin";
constexpr const char* kPreviewInstance = "00000000-0000-4000-8000-000000000000";
constexpr const char* kCollector = "native_posture";

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

void writeIndented(std::string& out, const nlohmann::json& v, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        probes::appendJSONString(out, it.key());
        out += ": ";
        writeIndented(out, it.value(), depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        writeIndented(out, v[i], depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      probes::appendJSONString(out, v.get_ref<const std::string&>());
      return;
    default:
      out += v.dump();
      return;
  }
}

}  // namespace

const std::shared_ptr<const ueu::Catalogue>& catalogue() {
  static const std::shared_ptr<const ueu::Catalogue> embedded =
      std::make_shared<const ueu::Catalogue>(ueu::VEXA());
  return embedded;
}

Result<ueu::Producer> producer(const agentauth::Identity& id) {
  auto subject = id.Subject();
  if (!subject) return Fail(subject.error());
  ueu::Producer p;
  p.Catalogue = catalogue();
  p.ApplicationID = kApplicationID;
  p.ApplicationVersion = kApplicationVersion;
  p.InstanceID = id.AgentID;
  p.AssetType = id.AssetType.empty() ? "workstation" : id.AssetType;
  p.Platform = kPlatform;
  p.Subject = std::move(*subject);
  return p;
}

Result<std::vector<nlohmann::json>> Envelopes(const std::vector<posturemodel::Observation>& all,
                                              base::Time observedAt, const ueu::Producer& p) {
  std::vector<nlohmann::json> out;
  for (const auto& o : all) {
    if (!o.Validate() || o.Status != "observed") continue;
    auto account = ueu::LocalAccount(o.Scope);
    ueu::Observation in;
    in.Check = o.Check;
    in.Provider = o.Provider;
    in.Scope = account.Replacement;
    in.Status = o.Status;
    in.Reason = o.Reason;
    if (o.Facts) in.Facts = *o.Facts;
    in.ObservedAt = observedAt;
    in.SubjectKind = account.Kind;
    in.SubjectValue = account.Value;
    in.Method = "native_collector";
    in.ValidFor = std::chrono::hours(24);
    auto env = p.Observe(in);
    if (!env) return Fail(Error::Wrap(o.Check + "/" + o.Provider + ": " + env.error().message(), env.error()));
    out.push_back(std::move(*env));
  }

  auto secret = agentauth::NewSecret();
  if (!secret) return Fail(secret.error());
  const std::string run_id = secret->substr(0, 22);
  posturemodel::Coverage cov = posturemodel::CoverageOf(kCollector, run_id, all);
  std::vector<std::string> unavailable_checks;
  for (const auto& check : cov.Attempted) {
    bool observed = false;
    for (const auto& seen : cov.Observed) observed = observed || seen == check;
    if (!observed) unavailable_checks.push_back(check);
  }

  ueu::Event ev;
  ev.Type = "evidence.collection.completed";
  ev.Component = cov.Collector;
  ev.Action = "collect";
  ev.Outcome = "info";
  ev.Time = observedAt;
  ev.Attributes = {
      {"collector", cov.Collector},
      {"run_id", cov.RunID},
      {"checks_attempted", join(cov.Attempted)},
      {"checks_observed", join(cov.Observed)},
      {"checks_unavailable", join(unavailable_checks)},
      {"probes_unavailable", join(cov.Unavailable)},
      {"checks_attempted_count", std::to_string(cov.Attempted.size())},
      {"checks_observed_count", std::to_string(cov.Observed.size())},
  };
  auto closing = p.Emit(ev);
  if (!closing) return Fail(closing.error());
  out.push_back(std::move(*closing));
  return out;
}

Result<std::vector<nlohmann::json>> Preview(const std::vector<posturemodel::Observation>& all) {
  auto key = crypto::RandomBytes(32);
  if (!key) return Fail(key.error());
  ueu::Producer p;
  p.Catalogue = catalogue();
  p.ApplicationID = kApplicationID;
  p.ApplicationVersion = kApplicationVersion;
  p.InstanceID = kPreviewInstance;
  p.AssetType = "workstation";
  p.Platform = kPlatform;
  p.Subject.Type = "pairwise";
  p.Subject.Key = std::move(*key);
  return Envelopes(all, base::SystemClock::Instance().Now(), p);
}

std::string envelopesJSON(const std::vector<nlohmann::json>& envelopes) {
  if (envelopes.empty()) return "[]\n";
  std::string out = "[";
  for (size_t i = 0; i < envelopes.size(); ++i) {
    if (i > 0) out += ',';
    out += "\n  ";
    writeIndented(out, envelopes[i], 1);
  }
  out += "\n]\n";
  return out;
}

}  // namespace vexa::agent
