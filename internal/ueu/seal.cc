/*
 * Turns an envelope into a hashed, chained record and converts records and chain state to and from
 * JSON. Seal writes the sealing time and integrity block into the caller's envelope, hashes its
 * canonical form and moves the chain on last. ParseSealed and ParseChain read back what SealedJSON
 * and ChainJSON write, using readers that reject wrong types, while Seal copies envelope members
 * with a lenient one.
 */
#include "internal/ueu/seal.h"

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/crypto/hash.h"
#include "internal/ueu/canonical.h"

namespace vexa::ueu {

namespace {

using base::Fail;
using nlohmann::json;

// A missing member and one of another type both give an empty string, so the caller can't tell
// them apart.
std::string StringMember(const json& obj, const char* name) {
  const json* v = base::FindMember(obj, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Reads a member that must be a string when present.
base::Result<std::string> ReadString(const json& obj, const char* name) {
  const json* v = base::FindMember(obj, name);
  // Null counts as absent. ChainJSON leaves out an empty last_hash, and this is what brings it
  // back as empty.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(std::string("json: ") + name + " must be a string");
  return v->get<std::string>();
}

base::Result<int64_t> ReadInt(const json& obj, const char* name) {
  const json* v = base::FindMember(obj, name);
  if (v == nullptr || v->is_null()) return int64_t{0};
  if (v->is_number_integer()) {
    // Without this check a value above INT64_MAX would turn negative in the conversion below:
    // 9223372036854775808 would become -9223372036854775808.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(std::string("json: ") + name + " out of range");
    }
    return v->get<int64_t>();
  }
  return Fail(std::string("json: ") + name + " must be an integer");
}

}  // namespace

std::string HashEnvelope(std::string_view canonical) {
  return "sha256:" + base::Hex(crypto::Sha256(canonical));
}

base::Result<Sealed> Seal(nlohmann::json& envelope, std::string_view stream, Chain& chain,
                          base::Time now) {
  if (!envelope.is_object()) {
    return Fail("UEU_SCHEMA_VALIDATION_FAILED: envelope must be an object");
  }
  const int64_t seq = chain.Sequence + 1;
  // A reference into the chain, so it must be used before chain.LastHash is assigned at the end.
  const std::string& prev = chain.LastHash;
  // Both members go in before the canonical form is made, so the hash covers them.
  envelope["evidence_time"] = base::FormatRFC3339Millis(now);
  envelope["integrity"] = json{{"canonicalisation", "RFC8785"},
                               {"hash_algorithm", "SHA-256"},
                               {"stream", std::string(stream)},
                               {"sequence", seq},
                               {"previous_evidence_hash", prev.empty() ? json(nullptr) : json(prev)}};
  auto canonical = Canonical(envelope);
  if (!canonical) return Fail(canonical.error());
  // The limit applies to the canonical bytes with the integrity block included; exactly 65536
  // passes.
  if (canonical->size() > MaxEnvelopeBytes) {
    return Fail("UEU_SCHEMA_VALIDATION_FAILED: envelope exceeds 64 KiB");
  }
  auto event_time = base::ParseRFC3339(StringMember(envelope, "event_time"));
  if (!event_time) return Fail(event_time.error());
  Sealed s;
  s.EvidenceID = StringMember(envelope, "evidence_id");
  s.EventType = StringMember(envelope, "event_type");
  s.EventTime = *event_time;
  if (const json* ev = base::FindMember(envelope, "event"); ev != nullptr) {
    s.Outcome = StringMember(*ev, "outcome");
  }
  // Must come before the next line, which moves the bytes out of canonical.
  s.Hash = HashEnvelope(*canonical);
  s.Canonical = std::move(*canonical);
  s.Sequence = seq;
  // No failure return follows, so a rejected envelope uses up no sequence number.
  chain.Sequence = seq;
  chain.LastHash = s.Hash;
  return s;
}

std::string SealedJSON(const Sealed& s) {
  // ordered_json keeps insertion order, where plain json would sort the names.
  nlohmann::ordered_json j;
  j["EvidenceID"] = s.EvidenceID;
  j["EventType"] = s.EventType;
  j["EventTime"] = base::FormatRFC3339Nano(s.EventTime);
  j["Outcome"] = s.Outcome;
  j["Canonical"] = base::Base64(s.Canonical);
  j["Hash"] = s.Hash;
  j["Sequence"] = s.Sequence;
  // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

base::Result<Sealed> ParseSealed(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("json: sealed record must be an object");
  Sealed s;
  struct {
    const char* name;
    std::string* target;
  } strings[] = {{"EvidenceID", &s.EvidenceID},
                 {"EventType", &s.EventType},
                 {"Outcome", &s.Outcome},
                 {"Hash", &s.Hash}};
  // Absent members leave their field empty; the first one of a wrong type ends the parse.
  for (const auto& f : strings) {
    auto v = ReadString(*doc, f.name);
    if (!v) return Fail(v.error());
    *f.target = std::move(*v);
  }
  // Unlike the strings above, this one can't be left out: an absent time reaches the parser as an
  // empty string, which is no RFC 3339 time.
  auto time = ReadString(*doc, "EventTime");
  if (!time) return Fail(time.error());
  auto parsed = base::ParseRFC3339(*time);
  if (!parsed) return Fail(parsed.error());
  s.EventTime = *parsed;
  auto canonical = ReadString(*doc, "Canonical");
  if (!canonical) return Fail(canonical.error());
  auto bytes = base::DecodeBase64(*canonical);
  if (!bytes) return Fail("json: Canonical must be standard base64");
  s.Canonical.assign(bytes->begin(), bytes->end());
  auto seq = ReadInt(*doc, "Sequence");
  if (!seq) return Fail(seq.error());
  s.Sequence = *seq;
  return s;
}

std::string ChainJSON(const Chain& c) {
  nlohmann::ordered_json j;
  j["sequence"] = c.Sequence;
  if (!c.LastHash.empty()) j["last_hash"] = c.LastHash;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

base::Result<Chain> ParseChain(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("json: chain must be an object");
  Chain c;
  auto seq = ReadInt(*doc, "sequence");
  if (!seq) return Fail(seq.error());
  c.Sequence = *seq;
  auto hash = ReadString(*doc, "last_hash");
  if (!hash) return Fail(hash.error());
  c.LastHash = std::move(*hash);
  return c;
}

}  // namespace vexa::ueu
