// Status: a read-only description of the agent's installation for administrators and inventory scripts,
// printed by "vexa-posture -command status" as indented JSON.
//
// It reads the configuration, the identity file and the queue file and changes nothing: the identity
// file is only read (it is always replaced atomically, so a read never sees half a write), and the queue
// is opened for reading only, trying the store's shared lock once; a queue that a running agent's cycle
// holds is reported as busy instead of waited for. A missing or damaged file is reported in its own
// member; only a configuration that cannot be read at all is an error.
//
// Nothing secret is printed: not the agent's private key, its subject or pairwise keys, a pending
// renewal key or nonce, an enrolment nonce or the enrolment code; the service keys appear only as their
// fingerprint and key id.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/time.h"

namespace vexa::nativeposture {

// statusReport describes the installation whose configuration is at `config_path`, judging times
// against `now`. Errors: those of LoadConfig for the configuration file itself (path, protection, size,
// content); a state directory that fails the private-path rule is reported in the document instead.
base::Result<std::string> statusReport(std::string_view config_path, base::Time now);

// statusCommand writes statusReport at the current time to `out` ("status").
base::Result<void> statusCommand(std::string_view config_path, std::FILE* out,
                                 const base::Clock& clock = base::SystemClock::Instance());

}  // namespace vexa::nativeposture
