#include "internal/admin/doctor.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/agentauth/exchange.h"
#include "internal/agentauth/identity.h"
#include "internal/agentauth/server_key.h"
#include "internal/agentauth/store.h"
#include "internal/base/file.h"
#include "internal/base/url.h"
#include "internal/probes/capture.h"
#include "internal/agent/config.h"
#include "internal/agent/delivery.h"
#include "internal/admin/health.h"
#include "internal/agent/last_cycle.h"
#include "internal/probes/platform.h"
#include "internal/probes/probes.h"
#include "internal/agent/queue.h"
#include "internal/probes/report.h"

namespace vexa::admin {

using base::Fail;
using base::Result;
using Json = nlohmann::ordered_json;
using Level = DoctorCheck::Level;

namespace {

constexpr const char* kRuleOwnership = "private path must be root owned and not writable by others or symlinked";
constexpr const char* kRuleMode = "private file/directory requires mode 0600/0700";
constexpr const char* kRuleInstalled = "untrusted installation path";

DoctorCheck ok(std::string name, std::string detail) { return {std::move(name), Level::kOk, std::move(detail), ""}; }
DoctorCheck warning(std::string name, std::string detail, std::string action) {
  return {std::move(name), Level::kWarning, std::move(detail), std::move(action)};
}
DoctorCheck failure(std::string name, std::string detail, std::string action) {
  return {std::move(name), Level::kFailure, std::move(detail), std::move(action)};
}
DoctorCheck skipped(std::string name, std::string detail) {
  return {std::move(name), Level::kSkipped, std::move(detail), ""};
}

// A path as a shell argument, for the commands suggested to the administrator.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return p.substr(0, slash);
}

enum class Rule { kPrivateFile, kPrivateDir, kInstalled };

// Checks `path` and each parent up to "/" without following links, naming the element and the rule it
// breaks. The private rules are those of privatePath; the installation rule leaves out the target's kind
// and read permissions. A missing target is `missing` (a check of its own) when given.
DoctorCheck pathCheck(const std::string& name, const std::string& label, std::string_view raw, Rule rule,
                      const std::optional<DoctorCheck>& missing = std::nullopt) {
  if (raw.empty() || raw[0] != '/') {
    return failure(name, label + " " + std::string(raw) + " is not an absolute path", "give an absolute path");
  }
  const std::string target = agent::cleanPath(raw);
  const bool installed = rule == Rule::kInstalled;
  const std::string owner_rule = installed ? kRuleInstalled : kRuleOwnership;
  std::string cur = target;
  for (bool first = true;; first = false) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      const int err = errno;
      if (first && err == ENOENT && missing) return *missing;
      const std::string what = err == ENOENT ? " does not exist" : ": " + std::string(std::strerror(err));
      return failure(name, label + " " + target + (first ? what : ": " + cur + what),
                     first ? "create it as the installation does" : "restore the directory " + cur);
    }
    const std::string broken = label + " " + target + " breaks \"" + owner_rule + "\": " + cur;
    if (S_ISLNK(st.st_mode)) {
      return failure(name, broken + " is a symbolic link", "replace the link " + shellQuote(cur) + " by what it points to");
    }
    if (st.st_uid != 0) {
      return failure(name, broken + " is owned by uid " + std::to_string(st.st_uid),
                     "sudo chown root:wheel " + shellQuote(cur));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return failure(name, broken + " is writable by group or others (mode " + octal(st.st_mode) + ")",
                     "sudo chmod go-w " + shellQuote(cur));
    }
    if (first && !installed) {
      const bool dir = rule == Rule::kPrivateDir;
      const bool kind_ok = dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
      if (!kind_ok) {
        return failure(name, label + " " + target + " breaks \"" + kRuleMode + "\": it is not a " +
                                 (dir ? "directory" : "regular file"),
                       "restore " + shellQuote(cur) + " as the installation made it");
      }
      if ((st.st_mode & 077) != 0) {
        return failure(name,
                       label + " " + target + " breaks \"" + kRuleMode + "\": mode " + octal(st.st_mode),
                       std::string("sudo chmod ") + (dir ? "700 " : "600 ") + shellQuote(cur));
      }
    }
    if (cur == "/") break;
    cur = parentOf(cur);
  }
  return ok(name, label + " " + target + " is protected (root owned, no link, closed to others)");
}

// Reads the configuration as the agent would; when only its protection keeps the agent from reading it,
// reads it anyway (never following a link) so that the rest can still be diagnosed.
struct LoadedConfig {
  std::optional<agent::Config> cfg;
  DoctorCheck check;
};

LoadedConfig loadConfig(std::string_view path) {
  const std::string name = "config";
  if (path.empty() || path[0] != '/') {
    return {std::nullopt, failure(name, "configuration path must be absolute", "give -config an absolute path")};
  }
  auto data = agent::readPrivateFile(path, agent::kMaxConfigBytes + 1);
  std::string refused;
  if (!data) {
    refused = data.error().message();
    if (base::IsNotExist(data.error())) {
      return {std::nullopt, failure(name, "configuration " + std::string(path) + " cannot be read: " + refused,
                                    "install the configuration or give its path with -config")};
    }
    base::Fd fd(::open(std::string(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      data = base::ReadAtMost(fd.get(), agent::kMaxConfigBytes + 1);
    }
    if (!data) {
      return {std::nullopt, failure(name, "configuration " + std::string(path) + " cannot be read: " + refused,
                                    "install the configuration as the installation does")};
    }
  }
  if (data->size() > agent::kMaxConfigBytes) {
    return {std::nullopt, failure(name, "configuration too large", "restore the configuration the installation wrote")};
  }
  auto cfg = agent::decodeConfig(*data);
  if (!cfg) {
    return {std::nullopt, failure(name, "configuration " + std::string(path) + " is invalid: " + cfg.error().message(),
                                  "restore the configuration the installation wrote")};
  }
  const std::string summary = "endpoint " + cfg->Endpoint + ", state directory " + cfg->StateDir +
                              ", interval " + std::to_string(cfg->IntervalSeconds) + " s";
  if (!refused.empty()) {
    return {std::move(*cfg), failure(name, "configuration decodes (" + summary + ") but the agent refuses it: " + refused,
                                     "fix the path as path.config says")};
  }
  return {std::move(*cfg), ok(name, "configuration loads: " + summary)};
}

std::string ago(base::Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 120) return std::to_string(s) + " s";
  if (s < 7200) return std::to_string(s / 60) + " min";
  if (s < 172800) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " days";
}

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

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), the only form a service sends today.
std::optional<base::Time> parseHTTPDate(std::string_view s) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return std::nullopt;
  auto num = [&](size_t at, size_t len, int& out) {
    out = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  struct tm tm {};
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[i]) mon = i;
  }
  if (mon < 0 || !num(5, 2, tm.tm_mday) || !num(12, 4, tm.tm_year) || !num(17, 2, tm.tm_hour) ||
      !num(20, 2, tm.tm_min) || !num(23, 2, tm.tm_sec)) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon = mon;
  const time_t t = ::timegm(&tm);
  return base::Time(std::chrono::seconds(t));
}

// `service_ids` receives the service's identity and key id found in its answer.
void serviceChecks(const base::Context& ctx, const agent::Config& cfg, const std::optional<agentauth::Identity>& id,
                   const DoctorEnv& env, std::vector<DoctorCheck>& out, std::vector<std::string>& service_ids) {
  auto url = base::ParseURL(cfg.Endpoint);
  if (!url) {
    out.push_back(failure("service.resolve", "endpoint " + cfg.Endpoint + " is not a URL", "fix the configuration"));
    return;
  }
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(url->host.c_str(), nullptr, &hints, &res); rc != 0) {
    out.push_back(failure("service.resolve", "endpoint host " + url->host + " does not resolve: " + ::gai_strerror(rc),
                          "check this Mac's DNS settings and network connection"));
    out.push_back(skipped("service.tls", "not tried: the host does not resolve"));
    return;
  }
  int addresses = 0;
  for (auto* a = res; a != nullptr; a = a->ai_next) ++addresses;
  ::freeaddrinfo(res);
  out.push_back(ok("service.resolve", "endpoint host " + url->host + " resolves (" + std::to_string(addresses) +
                                          (addresses == 1 ? " address)" : " addresses)")));

  // The one request: the unsigned GET of the service key document, through the agent's own client.
  auto client = agentauth::Client(env.client);
  agentauth::HttpRequest request;
  request.url = agentauth::Base(cfg.Endpoint) + "/v1/agents/server-key";
  request.context = ctx.WithTimeout(std::chrono::seconds(30));
  request.headers.Set("User-Agent", agent::kUserAgent);
  auto answer = client->Do(request, agentauth::kMaxResponseBody + 1);
  const base::Time now = env.clock->Now();
  if (!answer) {
    const std::string err = answer.error().message();
    const bool tls = err.find("certificate") != std::string::npos || err.find("TLS") != std::string::npos;
    out.push_back(failure(
        "service.tls", "TLS connection to " + url->Authority() + " with the system's trust failed: " + err,
        tls ? "this Mac does not trust the certificate the service presented: if a proxy inspects TLS, exempt the "
              "endpoint or install its root in the System keychain; otherwise check the Mac's date"
            : "check that this Mac may reach " + url->Authority() + " (firewall, proxy, VPN)"));
    return;
  }
  client->CloseIdleConnections();
  out.push_back(ok("service.tls", "TLS connection to " + url->Authority() + " with the system's trust (HTTP " +
                                      std::to_string(answer->status) + ")"));

  // The clock: keys and signatures carry times.
  const std::string date = answer->headers.Get("Date");
  if (auto served = parseHTTPDate(date)) {
    const base::Duration diff = now > *served ? now - *served : *served - now;
    const std::string how = now > *served ? "ahead of" : "behind";
    if (diff > kClockTolerance) {
      out.push_back(warning("service.clock", "this Mac's clock is " + ago(diff) + " " + how + " the service's",
                            "turn on automatic date and time (System Settings > General > Date & Time)"));
    } else {
      out.push_back(ok("service.clock", "this Mac's clock agrees with the service's (within " +
                                            std::to_string(kClockTolerance.count()) + " min)"));
    }
  } else {
    out.push_back(warning("service.clock", date.empty() ? "the answer carried no Date header" : "unreadable Date header",
                          "check that nothing between this Mac and the service rewrites answers"));
  }

  const std::string key = "service.key";
  if (answer->body_failed || answer->body.size() > agentauth::kMaxResponseBody) {
    out.push_back(failure(key, "service key document unreadable or too large", "contact VEXA support"));
    return;
  }
  if (answer->status != 200) {
    out.push_back(failure(key, "service key document answered HTTP " + std::to_string(answer->status),
                          "check that the endpoint is the VEXA service's"));
    return;
  }
  if (id && id->Enrolled()) {
    auto verified = agentauth::VerifyServerKey(answer->body, id->Server.Identity, now);
    if (!verified) {
      out.push_back(failure(key, "service key document does not verify against the pinned identity " +
                                     id->Server.Identity + ": " + verified.error().message(),
                            "if a proxy rewrites this endpoint, exempt it; if VEXA replaced its identity, enrol again"));
      return;
    }
    service_ids.push_back(verified->EncryptionKey);
    out.push_back(ok(key, "service key " + verified->EncryptionKey + " verified against the pinned identity " +
                              id->Server.Identity));
    return;
  }
  // Not enrolled: nothing is pinned yet; the document must at least verify against its own identity.
  auto doc = nlohmann::json::parse(answer->body, nullptr, false);
  std::string own;
  if (doc.is_object() && doc.contains("identity") && doc["identity"].is_object() &&
      doc["identity"].contains("fingerprint") && doc["identity"]["fingerprint"].is_string()) {
    own = doc["identity"]["fingerprint"].get<std::string>();
    service_ids.push_back(own);
  }
  auto verified = agentauth::VerifyServerKey(answer->body, own, now);
  if (!verified) {
    out.push_back(failure(key, "service key document is invalid: " + verified.error().message(),
                          "check that the endpoint is the VEXA service's"));
    return;
  }
  service_ids.push_back(verified->EncryptionKey);
  out.push_back(ok(key, "service key " + verified->EncryptionKey + " verified against the document's own identity " +
                            own + " (not enrolled: nothing pinned yet)"));
}

void queueChecks(const agent::Config& cfg, base::Time now, std::vector<DoctorCheck>& out,
                 base::MonoClock::duration* lock_held = nullptr) {
  const auto opening = base::MonoClock::now();
  auto q = agent::Queue::OpenForReading(cfg.StateDir);
  if (!q) {
    if (base::IsNotExist(q.error())) {
      out.push_back(ok("queue.store", "no queue file yet; the agent creates it at its first cycle"));
    } else if (base::Is(q.error(), agent::ErrQueueBusy())) {
      out.push_back(skipped("queue.store", "held by a running agent's cycle; run the doctor again when it has ended"));
    } else {
      struct stat st {};
      const std::string path = agent::cleanPath(cfg.StateDir) + "/pending.db";
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        out.push_back(ok("queue.store", "queue file is empty; the agent initialises it at its next cycle"));
        return;
      }
      out.push_back(failure("queue.store", "queue cannot be opened: " + q.error().message(),
                            "stop the agent, move " + shellQuote(path) +
                                " aside (its evidence is lost) and let the agent make a new one"));
    }
    return;
  }
  const std::string path = agent::cleanPath(cfg.StateDir) + "/pending.db";
  if (auto c = (*q)->check(); !c) {
    out.push_back(failure("queue.store", "the store's consistency check failed: " + c.error().message(),
                          "stop the agent, move " + shellQuote(path) +
                              " aside (its evidence is lost) and let the agent make a new one"));
    return;
  }
  auto sum = (*q)->summary();
  (*q)->Close();
  if (lock_held != nullptr) *lock_held = base::MonoClock::now() - opening;
  if (!sum) {
    out.push_back(failure("queue.store", "a queued record cannot be read: " + sum.error().message(),
                          "stop the agent, move " + shellQuote(path) + " aside and let the agent make a new one"));
    return;
  }
  out.push_back(ok("queue.store", "the store's consistency check passed; chain at sequence " +
                                      std::to_string(sum->Sequence)));
  const std::string count = std::to_string(sum->Queued) + " of at most " + std::to_string(agent::maxQueued) + " records";
  if (sum->Queued >= agent::maxQueued) {
    out.push_back(failure("queue.records", "queue full: " + count,
                          "the agent cannot deliver: fix the service checks; new evidence is refused until it drains"));
  } else if (sum->Queued > agent::maxQueued / 2) {
    out.push_back(warning("queue.records", "queue more than half full: " + count,
                          "the agent is not delivering: see the service and identity checks"));
  } else {
    out.push_back(ok("queue.records", count + " waiting"));
  }
  if (!sum->Oldest) {
    out.push_back(ok("queue.oldest", "nothing waiting"));
    return;
  }
  base::Time sealed = sum->Oldest->EventTime;
  auto doc = nlohmann::json::parse(sum->Oldest->Canonical, nullptr, false);
  if (doc.is_object() && doc.contains("evidence_time") && doc["evidence_time"].is_string()) {
    if (auto t = base::ParseRFC3339(doc["evidence_time"].get<std::string>())) sealed = *t;
  }
  const base::Duration age = now > sealed ? now - sealed : base::Duration(0);
  const std::string what = "oldest record (sequence " + std::to_string(sum->Oldest->Sequence) + ") sealed " +
                           ago(age) + " ago";
  if (age > std::chrono::hours(24)) {
    out.push_back(warning("queue.oldest", what, "the agent has not delivered for a day: see the service checks"));
  } else {
    out.push_back(ok("queue.oldest", what));
  }
}

// The agent's own record of its last cycle, judged exactly as "status" judges it.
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
                          "read the agent's log (sudo tail /Library/Logs/VEXA/vexa-posture.log) and the checks above"));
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

// The launchd job, judged by judgeJob as "status" judges it. Not a check where launchctl does not exist.
void launchdCheck(const probes::JobState& job, std::vector<DoctorCheck>& out) {
  if (!job.applicable) {
    out.push_back(skipped("launchd.job", "no launchctl here: no launchd job"));
    return;
  }
  const auto findings = judgeJob(job);
  for (const auto& f : findings) {
    out.push_back(f.code == "job_not_running" ? warning("launchd.job", f.detail, f.action)
                                               : failure("launchd.job", f.detail, f.action));
  }
  if (!findings.empty()) return;
  std::string state = job.state.empty() ? "loaded" : job.state;
  if (job.pid) state += ", pid " + std::to_string(*job.pid);
  if (!job.lastExit.empty()) state += ", last exit code " + job.lastExit;
  out.push_back(ok("launchd.job", std::string("launchd job ") + probes::kJobTarget + ": " + state));
}

// Whether this machine has the macOS tools: a Mac build, or the trusted "/bin/launchctl" that every Mac
// has (so the simulated Mac of the demo and the tests, with stand-ins at the tools' real paths, is
// weighed as a Mac).
bool macToolsHere(const DoctorEnv& env) {
  return env.platform.mac || probes::trustedExecutable("/bin/launchctl").has_value();
}

// The first line of what a failed tool wrote on standard error (on standard output for the screen-lock
// query, whose streams are one), at most 200 bytes, scrubbed as a capture is, control characters shown
// as "?".
std::string firstErrorLine(const probes::ProbeFailure& f, const std::optional<probes::Scrubber>& scrub) {
  const std::string& text =
      f.trace.error_collected ? f.trace.error_output : (probes::isMacScreenLockQuery(f.path, f.args) ? f.trace.output : "");
  std::string_view line = probes::trimSpace(text);
  line = probes::trimSpace(line.substr(0, line.find('\n')));
  std::string out = scrub ? (*scrub)(line) : std::string(line);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';  // nothing reaches the terminal as a control
  }
  if (out.size() > 200) {
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // a whole character
    out.resize(cut);
  }
  return out;
}

// What kept a probe from a finding, in the runner's terms.
enum class ProbeTrouble { kNotInstalled, kUntrusted, kFailed };

std::string failureWords(const probes::ProbeFailure& f, const std::optional<probes::Scrubber>& scrub, ProbeTrouble& trouble) {
  trouble = ProbeTrouble::kFailed;
  const probes::RunTrace& t = f.trace;
  const std::string& error = f.error.message();
  if (!t.started) {
    if (!t.refusal.empty() || error.find("untrusted") != std::string::npos) {
      trouble = ProbeTrouble::kUntrusted;
      return f.path + " refused as untrusted: " + (t.refusal.empty() ? error : t.refusal);
    }
    if (base::IsNotExist(f.error)) {
      trouble = ProbeTrouble::kNotInstalled;
      return f.path + " not installed (it does not exist)";
    }
  }
  if (t.timed_out) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.duration + std::chrono::milliseconds(500));
    return f.path + " timed out after " + std::to_string(s.count()) + " s";
  }
  if (t.term_signal != 0) return f.path + " ended by signal " + std::to_string(t.term_signal);
  if (t.output_over_limit) {
    return f.path + " wrote more than the output limit of " + std::to_string(probes::kQueryOutputLimit) + " bytes";
  }
  if (t.exited && t.exit_code != 0) {
    const std::string line = firstErrorLine(f, scrub);
    return f.path + " failed with exit status " + std::to_string(t.exit_code) + (line.empty() ? "" : ": " + line);
  }
  return f.path + ": " + error;
}

// One line per probe, whether or not it made a finding. Without a finding the line says why, in the
// runner's words. A probe whose tool is absent is skipped only where this is not a Mac; on a Mac an absent
// optional product (Defender), nobody at the console, or one XProtect package missing while the other is
// found is normal, and every other reason is a warning, as is a tool refused as untrusted anywhere.
void probeChecks(const probes::Collection& collection, const DoctorEnv& env, std::vector<DoctorCheck>& out) {
  const bool mac = macToolsHere(env);
  std::optional<probes::Scrubber> scrub;
  auto scrubber = [&]() -> const std::optional<probes::Scrubber>& {
    if (!scrub) {
      std::optional<uint32_t> console;
      for (const auto& o : collection.observations) {
        uint32_t uid = 0;
        if (o.Scope.rfind("uid:", 0) == 0 && probes::parseUint32(std::string_view(o.Scope).substr(4), uid)) console = uid;
      }
      scrub.emplace(probes::localScrubSources(), console);
    }
    return scrub;
  };
  bool xprotect_found = false;
  for (const auto& o : collection.observations) {
    xprotect_found |= o.Provider == "apple_xprotect" && o.Status == "observed";
  }
  for (const auto& p : collection.probes) {
    std::string name = "probe." + p.check + "." + p.provider;
    if (!p.scope.empty()) name += "[" + p.scope + "]";
    const probes::Observation* found = nullptr;
    for (const auto& o : collection.observations) {
      if (o.Check == p.check && o.Provider == p.provider && (p.scope.empty() || o.Scope == p.scope)) found = &o;
    }
    if (found != nullptr && found->Status == "observed") {
      std::string facts;
      if (found->Facts) {
        for (const auto& [k, v] : *found->Facts) facts += (facts.empty() ? "" : ", ") + k + "=" + v;
      }
      out.push_back(ok(name, "observed (" + found->Reason + ")" + (facts.empty() ? "" : ": " + facts)));
      continue;
    }
    if (p.no_console_user) {
      out.push_back(ok(name, "no console user: nobody is logged in at the screen"));
      continue;
    }
    const std::string prefix = found != nullptr ? found->Status + ": " + found->Reason + ": " : "no finding: ";
    ProbeTrouble trouble = ProbeTrouble::kFailed;
    const std::string why =
        p.failure ? failureWords(*p.failure, scrubber(), trouble) : "the tool's answer was not recognised";
    if (trouble == ProbeTrouble::kUntrusted) {
      out.push_back(warning(name, prefix + why,
                            "make every element of that path owned by root and not writable by group or others, "
                            "or reinstall the product"));
    } else if (!mac) {
      out.push_back(skipped(name, "not a Mac: " + prefix + why));
    } else if (trouble == ProbeTrouble::kNotInstalled && p.provider == "microsoft_defender") {
      out.push_back(ok(name, "optional product " + why));
    } else if (p.provider == "apple_xprotect" && xprotect_found) {
      // XProtect in either of its forms is enough: current macOS updates one package outside the
      // installer, leaving no receipt for it.
      out.push_back(ok(name, prefix + why + "; XProtect is found through its other package"));
    } else if (trouble == ProbeTrouble::kNotInstalled) {
      out.push_back(warning(name, prefix + why, "every Mac has this tool: check the macOS installation"));
    } else {
      out.push_back(warning(name, prefix + why, "see what the tool printed: run again with -capture DIR"));
    }
  }
}

// The names of the enrolment that the checks may print: the configured endpoint's host and, from the
// identity file when it can be read, the agent id, its key id, its endpoint's host and the pinned service.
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

const char* levelName(Level l) {
  switch (l) {
    case Level::kOk: return "ok";
    case Level::kWarning: return "warning";
    case Level::kFailure: return "failure";
    case Level::kSkipped: return "skipped";
  }
  return "?";
}

}  // namespace

int DoctorResult::ExitStatus() const {
  if (!config_read) return kDoctorConfigUnreadable;
  for (const auto& c : checks) {
    if (c.level == Level::kWarning || c.level == Level::kFailure) return kDoctorNeedsAttention;
  }
  return kDoctorHealthy;
}

std::vector<DoctorCheck> doctorQueueChecks(const agent::Config& cfg, base::Time now, base::MonoClock::duration* lock_held) {
  std::vector<DoctorCheck> out;
  queueChecks(cfg, now, out, lock_held);
  return out;
}

DoctorResult runDoctor(const base::Context& ctx, std::string_view config_path, probes::Runner& runner, const DoctorEnv& env) {
  DoctorResult r;
  r.config_path = std::string(config_path);
  const base::Time now = env.clock->Now();
  LoadedConfig loaded = loadConfig(config_path);
  r.config_read = loaded.cfg.has_value();
  r.checks.push_back(loaded.check);
  if (!config_path.empty() && config_path[0] == '/') {
    r.checks.push_back(pathCheck("path.config", "configuration", config_path, Rule::kPrivateFile));
  }
  bool state_ok = false;
  if (loaded.cfg) {
    const agent::Config& cfg = *loaded.cfg;
    DoctorCheck state = pathCheck("path.state_dir", "state directory", cfg.StateDir, Rule::kPrivateDir);
    state_ok = state.level == Level::kOk;
    r.checks.push_back(state);
    const std::string dir = agent::cleanPath(cfg.StateDir);
    r.checks.push_back(pathCheck("path.identity", "identity file", dir + "/identity.json", Rule::kPrivateFile,
                                 ok("path.identity", "no identity file yet")));
    r.checks.push_back(pathCheck("path.queue", "queue file", dir + "/pending.db", Rule::kPrivateFile,
                                 ok("path.queue", "no queue file yet")));
    if (!cfg.EnrollmentCodeFile.empty()) {
      // Only the path: the code is a secret and is never read here.
      r.checks.push_back(pathCheck("path.enrollment_code", "enrolment code file", cfg.EnrollmentCodeFile,
                                   Rule::kPrivateFile, ok("path.enrollment_code", "no enrolment code file (needed only to enrol)")));
    }
  }
  if (env.platform.program.empty()) {
    r.checks.push_back(warning("path.program", "the program's own path is unknown", "run the installed program"));
  } else {
    r.checks.push_back(pathCheck("path.program", "program", env.platform.program, Rule::kInstalled));
  }
  // The job description's check goes here; launchd is asked where its own check stands, below.
  const size_t job_description_at = r.checks.size();
  if (loaded.cfg) {
    std::optional<agentauth::Identity> id;
    if (state_ok) {
      r.checks.push_back(identityCheck(*loaded.cfg, now, id));
      lastCycleCheck(*loaded.cfg, id, now, r.checks);
    } else {
      r.checks.push_back(skipped("identity", "not read: the state directory is not protected"));
    }
    r.enrolment = enrolmentNames(*loaded.cfg, state_ok);
    serviceChecks(ctx, *loaded.cfg, id, env, r.checks, r.enrolment.service_ids);
    if (state_ok) {
      queueChecks(*loaded.cfg, now, r.checks);
    } else {
      r.checks.push_back(skipped("queue.store", "not read: the state directory is not protected"));
    }
  }
  const probes::JobState job = describeJob(ctx, runner);
  launchdCheck(job, r.checks);
  // The description launchd loaded the job from, else the one the installation puts in place.
  const std::string description =
      !job.path.empty() ? job.path
                        : (env.platform.job_description.empty() ? std::string(kJobDescriptionPath)
                                                                : env.platform.job_description);
  r.checks.insert(r.checks.begin() + static_cast<std::ptrdiff_t>(job_description_at),
                  job.applicable ? pathCheck("path.launchd_job", "launchd job description", description, Rule::kInstalled)
                                 : skipped("path.launchd_job", "no launchctl here: no launchd job description"));
  probes::Collection collection = collectMacWithOutcomes(ctx, runner);
  probeChecks(collection, env, r.checks);
  r.observations = std::move(collection.observations);
  return r;
}

std::string renderDoctorText(const DoctorResult& result) {
  std::string out = "vexa-posture doctor: " + result.config_path + "\n";
  int warnings = 0, failures = 0;
  size_t width = 0;
  for (const auto& c : result.checks) width = std::max(width, c.name.size());
  for (const auto& c : result.checks) {
    std::string level = levelName(c.level);
    level.resize(8, ' ');
    std::string name = c.name;
    name.resize(width, ' ');
    out += level + name + " " + c.detail;
    if (!c.action.empty()) out += " -> " + c.action;
    out += "\n";
    warnings += c.level == Level::kWarning;
    failures += c.level == Level::kFailure;
  }
  const int status = result.ExitStatus();
  if (status == kDoctorHealthy) {
    out += "healthy (exit status 0)\n";
  } else if (status == kDoctorConfigUnreadable) {
    out += "the configuration cannot be read (exit status 1)\n";
  } else {
    out += "needs attention: " + std::to_string(failures) + " failures, " + std::to_string(warnings) +
           " warnings (exit status 3)\n";
  }
  return out;
}

std::string renderDoctorJSON(const DoctorResult& result) {
  Json doc;
  doc["config"] = result.config_path;
  doc["exit_status"] = result.ExitStatus();
  doc["healthy"] = result.ExitStatus() == kDoctorHealthy;
  Json checks = Json::array();
  for (const auto& c : result.checks) {
    Json e;
    e["name"] = c.name;
    e["result"] = levelName(c.level);
    e["detail"] = c.detail;
    e["action"] = c.action.empty() ? Json(nullptr) : Json(c.action);
    checks.push_back(std::move(e));
  }
  doc["checks"] = std::move(checks);
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<int> doctorCommand(const base::Context& ctx, std::string_view config_path, std::string_view format,
                          const std::string& capture_dir, std::FILE* out) {
  // The capture directory first: a refused one stops the run before anything is checked.
  std::optional<probes::CaptureDir> capture;
  if (!capture_dir.empty()) {
    auto made = probes::CaptureDir::Create(capture_dir);
    if (!made) {
      return Fail(base::Error::WithKind(made.error().message(), std::make_shared<CaptureDirRefused>(), &made.error()));
    }
    capture.emplace(std::move(*made));
  }
  probes::LocalRunner local;
  probes::RecordingRunner recording(local);
  probes::Runner& runner = capture ? static_cast<probes::Runner&>(recording) : static_cast<probes::Runner&>(local);
  const DoctorResult result = runDoctor(ctx, config_path, runner);
  const std::string text = renderDoctorText(result);
  const std::string json = renderDoctorJSON(result);
  std::optional<base::Error> capture_failed;
  if (capture) {
    const std::optional<uint32_t> uid = consoleUid(recording.queries());
    probes::ScrubSources sources = probes::localScrubSources(uid);
    sources.enrolment = result.enrolment;
    const probes::Scrubber scrub(std::move(sources), uid);
    const std::string report = reportJSON(probes::NewReport(result.observations, true));
    if (auto w = writeCapture(*capture, recording, scrub, text, json, report); !w) {
      capture_failed = base::Error::Prefix("write capture " + capture->path() + ": ", w.error());
    }
  }
  // The checklist is shown even when its capture could not be written.
  const std::string& shown = format == "json" ? json : text;
  if (std::fwrite(shown.data(), 1, shown.size(), out) != shown.size() || std::fflush(out) != 0) {
    return Fail(base::Error::FromErrno("write standard output", errno));
  }
  if (capture_failed) return Fail(*capture_failed);
  return result.ExitStatus();
}

}  // namespace vexa::admin
