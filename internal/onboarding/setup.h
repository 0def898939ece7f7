// Setup: the privileged work of the setup helper once a request has been accepted.
//
// In order: require root, prepare the protected directories, lock "setup.lock" against a concurrent
// run, enrol the agent with the enrolment code unless a fitting enrolled identity is already there, write
// (or keep, or replace) the agent configuration and activate the agent's launchd job. Each failure maps to
// one exit status and nothing is printed; only the job's bootstrap is retried (activate.h). When
// activation fails (14), one line "vexa-setup-helper: activation failed: <reason>" with launchctl's
// command, exit status and message is appended to the agent's log (base::AppendLogLine: root's folder,
// the file 0600 root:wheel, one write), so that an administrator can read why; a log that cannot be
// written changes nothing else.
//
// The lock is an advisory lock held on the open "setup.lock" (0600), which the kernel drops when the run
// ends, however it ends: a second live run ends at once with 13, while the file a killed run left behind
// is simply locked again. The file is removed on the way out. An identity that never enrolled (no agent
// id, no key id) belongs to no instance: one made for another endpoint is replaced, and the fresh identity
// a run creates is removed again when its enrolment fails, so a made-up code or an address where nothing
// answers leaves nothing that blocks the next good request.
//
//   auto ctx = base::Context().WithTimeout(std::chrono::seconds(240));
//   return ExitCode(Setup(ctx, accepted.endpoint, accepted.code));
#pragma once

#include <string_view>

#include "internal/agentauth/http.h"
#include "internal/agentauth/identity.h"
#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/onboarding/activate.h"
#include "internal/onboarding/paths.h"
#include "internal/onboarding/status.h"
#include "internal/base/installation.h"

namespace vexa::onboarding {

inline constexpr const char* kUserAgent = base::kSetupUserAgent;

// SetupOptions exist for tests, which run the real steps on a scratch tree and against a service that
// their own certificate authority vouches for. The program always uses the defaults.
struct SetupOptions {
  Installation where = Installation::Fixed();
  agentauth::ClientOptions client;
  const base::Clock* clock = &base::SystemClock::Instance();
  ActivateOptions activation;
};

// Setup installs, enrols and activates for `endpoint` (from Endpoint) with the enrolment `code`. `ctx`
// carries the overall time limit, which bounds the service exchanges and the activation commands.
Status Setup(const base::Context& ctx, std::string_view endpoint, std::string_view code,
             const SetupOptions& options = {});

// reusable says whether the enrolled identity `id` may serve a request for `endpoint` with `code`: the
// code carries a service fingerprint, the identity belongs to `endpoint`, passes Validate, and pins the
// service identity of that fingerprint.
bool reusable(std::string_view endpoint, std::string_view code, const agentauth::Identity& id);

}  // namespace vexa::onboarding
