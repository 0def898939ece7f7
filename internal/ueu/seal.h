// Sealing: an envelope from the producer becomes evidence when it receives its sealing time and an
// integrity block that places it in the agent's hash chain, is written in canonical form and hashed.
//
// The canonical bytes are what the queue stores and what is delivered; nothing changes them afterwards,
// so the receiver can recompute every hash and walk the chain (sequence 1, 2, 3, … of one stream, each
// naming the hash of the one before). One chain must be sealed from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"
#include "internal/base/time.h"

namespace vexa::ueu {

// The largest canonical envelope that can be sealed, in bytes.
inline constexpr size_t MaxEnvelopeBytes = 65536;

// The state of one hash chain: the sequence number and hash of the last sealed envelope (0 and empty
// before the first).
struct Chain {
  int64_t Sequence = 0;
  std::string LastHash;

  bool operator==(const Chain&) const = default;
};

// One sealed envelope.
struct Sealed {
  std::string EvidenceID;
  std::string EventType;
  base::Time EventTime;   // the envelope's event time, whole milliseconds
  std::string Outcome;    // the "outcome" of the envelope's "event" member
  std::string Canonical;  // the canonical envelope bytes
  std::string Hash;       // HashEnvelope(Canonical)
  int64_t Sequence = 0;

  bool operator==(const Sealed&) const = default;
};

// HashEnvelope returns "sha256:" and the lower-case hexadecimal SHA-256 of the bytes (71 characters).
std::string HashEnvelope(std::string_view canonical);

// Seal sets the envelope's "evidence_time" (now, millisecond form) and "integrity" block (RFC8785,
// SHA-256, the stream, sequence chain.Sequence + 1, previous_evidence_hash chain.LastHash or null),
// writes the canonical form and hashes it, and only then advances the chain. Failures, with the chain
// unchanged (the envelope keeps the two members; sealing it again overwrites them):
//   the error of Canonical                                  (wraps ErrCanonical())
//   "UEU_SCHEMA_VALIDATION_FAILED: envelope exceeds 64 KiB"  canonical form above 65536 bytes
//   "UEU_SCHEMA_VALIDATION_FAILED: envelope must be an object"
//   the time parser's error                                  "event_time" is not an RFC 3339 instant
base::Result<Sealed> Seal(nlohmann::json& envelope, std::string_view stream, Chain& chain,
                          base::Time now);

// The JSON form of a sealed record as the queue stores it: members EvidenceID, EventType, EventTime
// (RFC 3339 UTC, fraction without trailing zeros), Outcome, Canonical (standard base64 with padding),
// Hash and Sequence, in this order.
std::string SealedJSON(const Sealed& s);
// ParseSealed reads that form back; unknown members are ignored, wrong types and bad encodings fail.
base::Result<Sealed> ParseSealed(std::string_view text);

// The JSON form of a chain: {"sequence":n,"last_hash":"…"}, last_hash left out when empty.
std::string ChainJSON(const Chain& c);
base::Result<Chain> ParseChain(std::string_view text);

}  // namespace vexa::ueu
