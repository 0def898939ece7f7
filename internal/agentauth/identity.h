// The agent's identity: which service endpoint it belongs to, the Ed25519 key it signs with, what the
// service bound to that key, how its evidence subjects are pseudonymised, what it is waiting for and
// which service keys it has pinned.
//
// Identity and ServerKey are plain records copied by value. Their JSON form (EncodeIdentity,
// DecodeIdentity) is the content of the identity file: compact, members in field order, empty texts and
// a zero failure count left out, instants always written ("0001-01-01T00:00:00Z" for "not set").
// Every identity read from disk is checked with Validate before it is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/ueu/producer.h"

namespace vexa::agentauth {

struct Grant;

// The zero instant: "not set". It sorts before every real instant.
inline constexpr base::Time kZeroTime = base::Time::min();
inline bool IsZero(base::Time t) { return t == kZeroTime; }

// ServerKey: the pinned service identity key and the current service encryption key.
struct ServerKey {
  std::string Identity;       // Fingerprint of the identity public key, 22 characters
  std::string IdentityKey;    // identity public key, unpadded base64url
  std::string EncryptionKey;  // key id of the current encryption key; empty when none is held
  std::string PublicKey;      // encryption public key (1216 bytes), unpadded base64url
  base::Time NotAfter = kZeroTime;

  bool operator==(const ServerKey&) const = default;

  // Usable: an encryption key is held and `now` is strictly before NotAfter.
  bool Usable(base::Time now) const;
  // Public: the HPKE public key bytes (1216 bytes, checked by the KEM); "invalid encryption key" when
  // PublicKey is not 1216 bytes of unpadded base64url, otherwise the KEM's own error.
  base::Result<base::Bytes> Public() const;
  // Validate checks a record read from disk.
  base::Result<void> Validate() const;
};

struct Identity {
  std::string Endpoint;
  std::string Name;
  std::string ProfileID;
  std::string AgentID;
  std::string AssetType;
  std::string PrivateKey;  // 32-byte Ed25519 seed, unpadded base64url
  std::string KeyID;
  base::Time ExpiresAt = kZeroTime;
  base::Time RenewAt = kZeroTime;
  std::string SubjectType;
  std::string SubjectKey;
  std::string PairwiseKey;
  std::string Ceiling;
  std::string EnrollmentNonce;
  std::string RenewalNonce;
  std::string RenewalKey;
  std::string Blocked;
  int64_t Failures = 0;
  base::Time NextAttempt = kZeroTime;
  ServerKey Server;

  bool operator==(const Identity&) const = default;

  // Enrolled: AgentID and KeyID are both non-empty.
  bool Enrolled() const { return !AgentID.empty() && !KeyID.empty(); }
  // Key: the Ed25519 seed of PrivateKey, or "invalid private key".
  base::Result<base::Bytes> Key() const;
  // Pin replaces Server whole.
  void Pin(const ServerKey& k) { Server = k; }
  base::Result<void> Validate() const;
  // Subject: the evidence subject (SubjectKey for "public", PairwiseKey otherwise); "subject key
  // unavailable" when that key is not at least 32 bytes of unpadded base64url.
  base::Result<ueu::Subject> Subject() const;
  // Accept takes a grant from the service with `private_key` as the agent's key (enroll.cc). Nothing
  // changes on error.
  base::Result<void> Accept(const Grant& grant, const std::string& private_key, base::Time now);
};

// NewSecret: 32 fresh random bytes as unpadded base64url; "cannot generate key material".
base::Result<std::string> NewSecret();

// seed decodes an Ed25519 private key text: exactly 32 bytes of unpadded base64url, else "invalid
// private key".
base::Result<base::Bytes> seed(std::string_view text);

// publicKey: the public half of the Ed25519 key with this seed, as unpadded base64url.
base::Result<std::string> publicKey(const base::Bytes& seed32);

// New makes a fresh identity for `endpoint` with a new private key and pairwise key.
base::Result<Identity> New(const std::string& endpoint);

// Fingerprint: the first 16 bytes of SHA-256 of the key, unpadded base64url (22 characters).
std::string Fingerprint(const base::Bytes& public_key);

// The JSON form of the identity file. DecodeIdentity refuses anything that is not one JSON object whose
// known members have the right types ("invalid private identity; restore a backup or re-enrol"); unknown
// members are ignored and missing ones stay empty.
base::Result<std::string> EncodeIdentity(const Identity& id);
base::Result<Identity> DecodeIdentity(std::string_view text);

// Instants as the identity file writes them: RFC 3339 with up to nine fractional digits, and
// "0001-01-01T00:00:00Z" for the zero instant.
std::string FormatInstant(base::Time t);
base::Result<base::Time> ParseInstant(std::string_view text);

}  // namespace vexa::agentauth
