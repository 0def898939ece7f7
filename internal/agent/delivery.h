// The delivery cycle: from a cycle's observations to evidence acknowledged by the service.
//
// Deliver queues the cycle's envelopes as sealed evidence before anything is posted, then, when the
// identity manager allows, drains the queue oldest first in signed batches and reports the queue in a
// heartbeat. A batch leaves the queue only after the service has acknowledged all of it, so a cycle that
// fails anywhere loses nothing that was queued; the next cycle is the retry. Enroll serves the "enroll"
// command with the same client and manager, and does nothing else.
//
// A full queue refuses the cycle's envelopes as a whole but does not stop delivery: when the agent may
// post, the backlog is still drained and the heartbeat sent, so the queue empties and later cycles are
// stored again. The cycle then ends with the queue-full refusal, whatever the drain and heartbeat did, so
// that a cycle whose evidence was not stored never reports only "evidence retained". A queue whose chain
// cannot be continued after its newest record (ErrChainResume) is treated the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentauth/http.h"
#include "internal/agentauth/identity.h"
#include "internal/agentauth/manager.h"
#include "internal/agentauth/store.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/agent/config.h"
#include "internal/agent/queue.h"
#include "internal/posturemodel/observation.h"
#include "internal/base/installation.h"

namespace vexa::agent {

// The version and User-Agent the agent sends (base/installation.h).
inline constexpr const char* kAgentVersion = base::kVersion;
inline constexpr const char* kUserAgent = base::kAgentUserAgent;

// How a cycle reaches the outside world. Production uses the defaults; tests fix the clock and trust
// their own certificate authority.
struct DeliveryEnv {
  const base::Clock* clock = &base::SystemClock::Instance();
  agentauth::ClientOptions client;
};

// What a delivery cycle did, as far as it got: filled in whether the cycle succeeds or not.
struct DeliveryCounts {
  uint64_t Sealed = 0;                  // records this cycle sealed into the queue
  uint64_t Delivered = 0;               // records the service acknowledged in this cycle
  std::optional<uint64_t> QueuedAfter;  // queue length at the end; absent when the queue did not open
};

// Deliver runs one delivery cycle for the observations collected at `observedAt`; when `counts` is
// given it receives what the cycle did, also when the cycle fails.
base::Result<void> Deliver(const base::Context& ctx, const Config& cfg,
                           const std::vector<posturemodel::Observation>& observations,
                           base::Time observedAt, const DeliveryEnv& env = {},
                           DeliveryCounts* counts = nullptr);

// Enroll enrols the agent (or returns the identity it already has, without any network traffic). `name`,
// when given, is the agent's name in its enrolment profile (it must match the name pattern; nothing is
// sent otherwise): a new identity is saved with it, an unnamed one that never enrolled takes it, and an
// identity saved under another name is refused; one that never enrolled and was made for another endpoint
// is replaced. A back-off left by an earlier failure does not hold an
// enrolment asked for now; a blocked identity gives its reason. Two enrolments of one agent wait for each
// other.
base::Result<agentauth::Identity> Enroll(const base::Context& ctx, const Config& cfg,
                                         const DeliveryEnv& env = {}, const std::string& name = "");

// The identity manager of a cycle together with the file store it keeps the identity in (the manager
// refers to the store, so both live and die together).
struct ManagerHandle {
  std::unique_ptr<agentauth::FileStore> store;
  std::unique_ptr<agentauth::Manager> manager;
  agentauth::Manager* operator->() const { return manager.get(); }
};

// Manager opens the identity in the state directory (creating a fresh, unenrolled one when there is
// none; `name` as for Enroll) and builds the identity manager over it with the credential function below.
base::Result<ManagerHandle> Manager(const Config& cfg, agentauth::HttpClient& client,
                                    const base::Clock& clock = base::SystemClock::Instance(),
                                    const std::string& name = "");

// credential reads the enrolment credential from the configured code file, which must be private.
base::Result<std::string> credential(const Config& cfg);

// flushQueue posts the queue's batches oldest first until it is empty or a step fails; each batch is
// removed only after a complete acknowledgement. `clock` dates each batch manifest. When `delivered` is
// given, the number of records removed is added to it.
base::Result<void> flushQueue(const base::Context& ctx, Queue& queue, agentauth::Manager& manager,
                              const std::string& endpoint, const base::Clock& clock,
                              uint64_t* delivered = nullptr);

// checkAck judges the service's answer to a batch: nothing when the whole batch was acknowledged.
base::Result<void> checkAck(std::string_view body);

// heartbeat reports the queue's length and chain sequence to the service.
base::Result<void> heartbeat(const base::Context& ctx, Queue& queue, agentauth::Manager& manager,
                             const std::string& endpoint, const base::Clock& clock);

// heartbeatURL derives the heartbeat address from the log export endpoint.
std::string heartbeatURL(const std::string& endpoint);
// heartbeatBody writes the heartbeat object.
std::string heartbeatBody(const QueueStatus& status, base::Time now);

}  // namespace vexa::agent
