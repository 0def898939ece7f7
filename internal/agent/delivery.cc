#include "internal/agent/delivery.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/agentauth/credential.h"
#include "internal/agentauth/enroll.h"
#include "internal/agentauth/errors.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/agent/evidence.h"
#include "internal/base/installation.h"

namespace vexa::agent {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kLogsSuffix = "/v1/otlp/logs";

// The pieces of a cycle that talk to the service. They are released in the order the cycle needs:
// idle connections are closed before the queue (which the caller holds) is closed.
struct Session {
  std::unique_ptr<agentauth::HttpClient> client;
  ManagerHandle manager;
  ~Session() {
    if (client) client->CloseIdleConnections();
  }
};

Result<std::unique_ptr<Session>> openSession(const Config& cfg, const DeliveryEnv& env,
                                             const std::string& name = "") {
  auto s = std::make_unique<Session>();
  s->client = agentauth::Client(env.client);
  auto m = Manager(cfg, *s->client, *env.clock, name);
  if (!m) return Fail(m.error());
  s->manager = std::move(*m);
  return s;
}

// How long an enrolment waits for another one of the same agent to end (an MDM that starts the
// enrolment twice, an administrator beside it): longer than one enrolment's exchanges take.
constexpr auto kEnrolmentLockWait = std::chrono::seconds(120);

// lockEnrolment holds the state directory's advisory lock, which the kernel drops when the holder ends
// however it ends. Two enrolments of one agent never run at once: the second would make and save its
// own attempt over the first one's grant, losing an enrolment the service has already made.
Result<base::Fd> lockEnrolment(const base::Context& ctx, const std::string& state_dir) {
  auto dir = base::OpenDirectory(state_dir);
  if (!dir) return Fail(dir.error());
  const auto until = base::MonoClock::now() + kEnrolmentLockWait;
  for (;;) {
    if (::flock(dir->get(), LOCK_EX | LOCK_NB) == 0) return std::move(*dir);
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(Error::FromErrno("lock the state directory", errno));
    if (ctx.Done() || base::MonoClock::now() >= until) {
      return Fail("another enrolment of this agent is still running; try again when it has ended");
    }
    ::usleep(50 * 1000);
  }
}

// The identity manager of the agent over `identity`, which `store` keeps.
std::unique_ptr<agentauth::Manager> newManager(const agentauth::FileStore& store, agentauth::Identity identity,
                                               agentauth::HttpClient& client, const Config& cfg,
                                               const base::Clock& clock) {
  return std::make_unique<agentauth::Manager>(store, std::move(identity), client, kUserAgent,
                                              [cfg]() { return credential(cfg); }, clock);
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string heartbeatURL(const std::string& endpoint) {
  std::string base = endpoint;
  if (base.size() >= kLogsSuffix.size() &&
      std::string_view(base).substr(base.size() - kLogsSuffix.size()) == kLogsSuffix) {
    base.resize(base.size() - kLogsSuffix.size());
  }
  return base + "/v1/agents/heartbeat";
}

std::string heartbeatBody(const QueueStatus& status, base::Time now) {
  nlohmann::ordered_json j;
  j["chain_sequence"] = status.Sequence;
  j["queued"] = status.Queued;
  j["updated_at"] = base::FormatRFC3339Nano(now);
  j["version"] = kAgentVersion;
  return j.dump();
}

Result<std::string> credential(const Config& cfg) {
  if (cfg.EnrollmentCodeFile.empty()) return Fail("no enrolment code configured");
  auto bytes = readPrivateFile(cfg.EnrollmentCodeFile, std::numeric_limits<size_t>::max());
  if (!bytes) return Fail(bytes.error());
  return agentauth::ReadCredential(*bytes);
}

Result<ManagerHandle> Manager(const Config& cfg, agentauth::HttpClient& client, const base::Clock& clock,
                              const std::string& name) {
  ManagerHandle h;
  h.store = std::make_unique<agentauth::FileStore>(cfg.StateDir);
  auto id = agentauth::Open(*h.store, cfg.Endpoint, name);
  if (!id) return Fail(id.error());
  h.manager = newManager(*h.store, std::move(*id), client, cfg, clock);
  return h;
}

Result<void> checkAck(std::string_view body) {
  size_t b = 0, e = body.size();
  while (b < e && isJsonSpace(body[b])) ++b;
  while (e > b && isJsonSpace(body[e - 1])) --e;
  if (b == e) return Fail("empty acknowledgement; evidence retained");
  auto doc = base::ParseJson(body.substr(b, e - b));
  if (!doc || !doc->is_object()) return Fail("invalid acknowledgement; evidence retained");
  auto it = doc->find("partialSuccess");
  if (it == doc->end()) return {};
  const nlohmann::json& partial = *it;
  if (partial.is_null()) return {};
  if (!partial.is_object()) return Fail("invalid partial acknowledgement");
  if (auto r = partial.find("rejectedLogRecords"); r != partial.end()) {
    bool zero = (r->is_number() && r->get<double>() == 0.0) || (r->is_string() && r->get<std::string>() == "0");
    if (!zero) return Fail("partial rejection; evidence retained");
  }
  if (auto m = partial.find("errorMessage"); m != partial.end()) {
    if (!m->is_string() || !m->get<std::string>().empty()) return Fail("partial rejection; evidence retained");
  }
  return {};
}

Result<void> flushQueue(const base::Context& ctx, Queue& queue, agentauth::Manager& manager,
                        const std::string& endpoint, const base::Clock& clock, uint64_t* delivered) {
  for (;;) {
    auto batch = queue.pending();
    if (!batch) return Fail(batch.error());
    if (batch->Keys.empty()) return {};
    agentauth::Identity id = manager.identity();
    auto payload = agentauth::SignedBatch(id, base::kAgentName, kAgentVersion, batch->Records, clock.Now());
    if (!payload) return Fail(payload.error());
    agentauth::Outcome posted = manager.Post(ctx, endpoint, "otlp-logs", *payload);
    if (!posted.ok()) return Fail(*posted.error);
    if (auto ack = checkAck(posted.response.Body); !ack) return ack;
    if (auto r = queue.remove(batch->Keys); !r) return r;
    if (delivered) *delivered += batch->Keys.size();
  }
}

Result<void> heartbeat(const base::Context& ctx, Queue& queue, agentauth::Manager& manager,
                       const std::string& endpoint, const base::Clock& clock) {
  QueueStatus st = queue.status();
  agentauth::Outcome posted = manager.Post(ctx, heartbeatURL(endpoint), "heartbeat", heartbeatBody(st, clock.Now()));
  if (!posted.ok()) return Fail(*posted.error);
  return {};
}

Result<void> Deliver(const base::Context& ctx, const Config& cfg,
                     const std::vector<posturemodel::Observation>& observations, base::Time observedAt,
                     const DeliveryEnv& env, DeliveryCounts* counts) {
  DeliveryCounts ignored;
  DeliveryCounts& done = counts ? *counts : ignored;
  done = DeliveryCounts{};
  auto opened = Queue::Open(cfg.StateDir);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<Queue> queue = std::move(*opened);
  // Declared after the queue, so the queue's length is read before the queue closes, on every return.
  struct QueueLength {
    Queue& q;
    DeliveryCounts& c;
    ~QueueLength() { c.QueuedAfter = q.status().Queued; }
  } length{*queue, done};
  if (auto r = queue->dropEarlierReports(); !r) return r;

  // Declared after the queue so that it goes first: idle connections close, then the queue.
  auto session = openSession(cfg, env);
  if (!session) return Fail(session.error());
  agentauth::Manager& manager = *(*session)->manager.manager;

  agentauth::Readiness ready = manager.Ready(ctx, env.clock->Now());
  agentauth::Identity id = manager.identity();
  if (id.AgentID.empty() || id.KeyID.empty()) {
    if (ready.error) return Fail(*ready.error);
    return Fail("device is not enrolled; run vexa-posture -command enroll");
  }

  auto prod = producer(id);
  if (!prod) return Fail(prod.error());
  auto envelopes = Envelopes(observations, observedAt, *prod);
  if (!envelopes) return Fail(envelopes.error());

  // A full queue, or a chain that cannot be continued after the queued records, keeps the records and
  // refuses this cycle's envelopes; every other sealing failure ends the cycle. The backlog still has its
  // chance to drain, but the refusal is the cycle's result whatever the drain and the heartbeat did: this
  // cycle's evidence was not stored.
  std::optional<Error> refused;
  const uint64_t sealing = envelopes->size();
  if (auto sealed = queue->seal(id.AgentID, std::move(*envelopes), *env.clock); sealed) {
    done.Sealed = sealing;
  } else {
    if (!base::Is(sealed.error(), ErrQueueFull()) && !base::Is(sealed.error(), ErrChainResume())) {
      return sealed;
    }
    refused = sealed.error();
  }

  if (!ready.ready) {
    if (refused) return Fail(*refused);
    if (ready.error) return Fail(*ready.error);
    return Fail("credential renewal pending; evidence retained");
  }
  Result<void> delivered = flushQueue(ctx, *queue, manager, cfg.Endpoint, *env.clock, &done.Delivered);
  if (delivered) delivered = heartbeat(ctx, *queue, manager, cfg.Endpoint, *env.clock);
  if (refused) return Fail(*refused);
  return delivered;
}

Result<agentauth::Identity> Enroll(const base::Context& ctx, const Config& cfg, const DeliveryEnv& env,
                                   const std::string& name) {
  if (!name.empty() && !RE2::FullMatch(name, agentauth::namePattern())) {
    return Fail("invalid agent name " + base::Quote(name) +
                ": 1 to 128 letters, digits, '_', '.', ':' or '-', beginning with a letter or digit");
  }
  auto lock = lockEnrolment(ctx, cfg.StateDir);
  if (!lock) return Fail(lock.error());
  // An identity that never enrolled belongs to no instance: one made for another endpoint (an address
  // mistyped, an instance that never answered) gives way to this enrolment instead of blocking it.
  {
    agentauth::FileStore store(cfg.StateDir);
    if (auto old = store.Load(); old && old->AgentID.empty() && old->KeyID.empty() &&
                                 old->Endpoint != cfg.Endpoint) {
      if (auto r = store.Remove(); !r) return Fail(agentauth::MakePersistenceError(r.error()));
    }
  }
  auto session = openSession(cfg, env, name);
  if (!session) return Fail(session.error());
  ManagerHandle& handle = (*session)->manager;
  agentauth::Identity id = handle->identity();
  if (id.Enrolled()) return id;
  // An administrator's enrolment tries now: the back-off an earlier failure left (an hour after a
  // refusal) paces the unattended cycles, not a person or an MDM who has just fixed the cause. The
  // failure count stays, so the cycles still back off as far as before.
  const base::Time now = env.clock->Now();
  if (id.Blocked.empty() && now < id.NextAttempt) {
    id.NextAttempt = agentauth::kZeroTime;
    if (auto s = handle.store->Save(id); !s) return Fail(agentauth::MakePersistenceError(s.error()));
    handle.manager = newManager(*handle.store, id, *(*session)->client, cfg, *env.clock);
  }
  agentauth::Readiness ready = handle->Ready(ctx, now);
  if (ready.error) return Fail(*ready.error);
  if (!ready.ready) {
    // Blocked: the reason is the one thing an administrator needs to read.
    if (std::string blocked = handle->identity().Blocked; !blocked.empty()) return Fail(blocked);
    return Fail("enrolment did not complete; retry later");
  }
  return handle->identity();
}

}  // namespace vexa::agent
