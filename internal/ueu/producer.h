// internal/ueu: the evidence envelopes, named after their format ("ueu", as in each envelope's
// "ueu_spec_version"), and everything that makes, seals, chains and ships them; this is its main header.
//
// The envelope producer turns one finding of the agent into one evidence envelope: a JSON object that
// names its event type and catalogue, the program and asset that produced it and when, carries the
// finding's fields as the catalogue allows them, replaces a person-related subject by a keyed pseudonym
// and lists in its privacy block every transformation applied (a field removed, a subject
// pseudonymised).
//
// Observations (the state of a setting) go through Observe, events (something that happened) through
// Emit. The envelope is not yet sealed (see seal.h). A Producer is a plain value that its operations
// never change; any number of threads may use one at once.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/ueu/catalogue.h"
#include "internal/ueu/mode.h"

namespace vexa::ueu {

// The most entries the privacy block's transformation list can reach.
inline constexpr size_t MaxTransformations = 64;

// How subjects are pseudonymised: the type ("pairwise" or "public") travels as identifier_type; the
// key (at least 32 bytes) keys the HMAC. Both types compute the same pseudonym.
struct Subject {
  std::string Type;
  base::Bytes Key;

  // Pseudonym returns "hmac-sha256:" and the hexadecimal HMAC-SHA-256 under Key of
  // "vexa-ueu-subject-v1" 0x00 kind 0x00 raw, or "UEU_PRIVACY_POLICY_FAILED: no subject key" when the
  // type is neither of the two or the key is shorter than 32 bytes.
  base::Result<std::string> Pseudonym(std::string_view kind, std::string_view raw) const;
};

// NewPairwiseKey returns 32 fresh random bytes for a Subject key.
base::Result<base::Bytes> NewPairwiseKey();

// The producer's observation input (not the posture Observation).
struct Observation {
  std::string Check;
  std::string Provider;
  std::string Scope;
  std::string Status;
  std::string Reason;
  std::map<std::string, std::string> Facts;
  base::Time ObservedAt;  // the default (epoch) value counts as unset
  std::string SubjectKind;
  std::string SubjectValue;
  std::string Method;
  base::Duration ValidFor{0};
};

// The producer's event input.
struct Event {
  std::string Type;
  std::string Component;
  std::string Action;
  std::string Outcome;
  std::string Reason;
  base::Time Time;
  std::map<std::string, std::string> Attributes;
  std::string SubjectKind;
  std::string SubjectValue;
  std::string SourceRecord;
  bool IncludePayload = false;
  ueu::Mode Mode;
  std::string SupportingRecord;
};

struct Producer {
  std::shared_ptr<const ueu::Catalogue> Catalogue;
  std::string ApplicationID;
  std::string ApplicationVersion;
  std::string InstanceID;
  std::string AssetType;
  std::string Platform;
  ueu::Subject Subject;
  // Where the current time comes from, for the future-time clamp; nullptr means the system clock.
  const base::Clock* Clock = nullptr;

  // Observe builds the envelope of an observed state. Failures, checked in this order:
  //   "only observed states become evidence"                     Status is not "observed"
  //   "UEU_SCHEMA_VALIDATION_FAILED: observation time missing"    ObservedAt unset
  //   the failures of the common skeleton (see Emit)
  //   "UEU_EVENT_TYPE_UNKNOWN: not an observation"
  //   "UEU_SCHEMA_VALIDATION_FAILED: observation scope"           Scope empty or above 256 bytes
  //   "UEU_PROHIBITED_FIELD_DETECTED: subject", or a pseudonym failure
  base::Result<nlohmann::json> Observe(const Observation& o) const;

  // Emit builds the envelope of an event. The common skeleton fails first with
  //   "UEU_EVENT_TYPE_UNKNOWN: <type>", "UEU_CONFIGURATION_INVALID: producer identity missing",
  //   "UEU_SCHEMA_VALIDATION_FAILED: outcome %q", "UEU_SCHEMA_VALIDATION_FAILED: event text too long",
  //   "cannot generate evidence identifier"
  // then with "UEU_EVENT_TYPE_UNKNOWN: not an event", the payload rules ("UEU_PROHIBITED_FIELD_DETECTED:
  // payload", "UEU_SCHEMA_VALIDATION_FAILED: payload", "UEU_SCHEMA_VALIDATION_FAILED: payload
  // required"), "UEU_SCHEMA_VALIDATION_FAILED: supporting record reference" and the subject rules
  // ("UEU_PROHIBITED_FIELD_DETECTED: subject", "UEU_SCHEMA_VALIDATION_FAILED: subject required").
  base::Result<nlohmann::json> Emit(const Event& e) const;
};

// The subject that a local account scope names, and the scope to use in its place.
struct LocalAccountSubject {
  std::string Kind;
  std::string Value;
  std::string Replacement;
};

// LocalAccount maps "uid:<n>" to kind "unix_uid", value <n>, scope "user"; a scope beginning with
// "S-1-5-21-" or "S-1-12-1-" to kind "windows_sid", the whole scope, scope "user"; any other scope to
// no subject and the scope itself.
LocalAccountSubject LocalAccount(std::string_view scope);

}  // namespace vexa::ueu
