// Evidence identifiers: UUID version 7 (RFC 9562) texts whose first 48 bits hold the event time in Unix
// milliseconds, so that identifiers sort by event time; the remaining 74 bits are random.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/time.h"

namespace vexa::ueu {

// NewEvidenceID returns a new identifier for `instant`, or "cannot generate evidence identifier" when
// the random source fails.
base::Result<std::string> NewEvidenceID(base::Time instant);

// evidenceIDFrom lays out an identifier from the instant and 10 random bytes (bytes 6 to 15 of the
// UUID before the version and variant bits are set).
std::string evidenceIDFrom(base::Time instant, const std::array<uint8_t, 10>& random);

// ValidEvidenceID reports whether `id` matches evidenceIDPattern,
// ^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$.
bool ValidEvidenceID(std::string_view id);

}  // namespace vexa::ueu
