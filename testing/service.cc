#include "testing/service.h"

#include <re2/re2.h>

#include "internal/agentauth/credential.h"
#include "internal/agentauth/enroll.h"
#include "internal/agentauth/exchange.h"
#include "internal/agentauth/identity.h"
#include "internal/agentauth/server_key.h"
#include "internal/base/json.h"
#include "internal/crypto/aead.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hash.h"
#include "internal/crypto/hpke.h"
#include "internal/crypto/random.h"
#include "internal/crypto/xwing.h"
#include "internal/ueu/canonical.h"

namespace vexa::testing {

using base::Bytes;
using base::Time;
using nlohmann::json;

namespace {

// How far a signature's or a proof's creation time may lie from the service's clock, in seconds.
constexpr int64_t kProofWindow = 300;

Bytes Random(size_t n) {
  auto b = crypto::RandomBytes(n);
  if (!b) std::abort();  // a test service without randomness cannot do anything useful
  return *b;
}

std::string NewUUID() {
  std::string hex = base::Hex(Random(16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20, 12);
}

// The service computes key ids on its own rather than trusting the agent's code.
std::string AgentKeyID(const std::string& agent_id, const Bytes& public_key) {
  Bytes d = crypto::Sha256(public_key);
  d.resize(8);
  return agent_id + ":" + base::Hex(d);
}

std::string StringMember(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

ServiceCore::ServiceCore(ServiceOptions options) : options_(std::move(options)) {
  identity_seed_ = Random(32);
  identity_public_ = *crypto::Ed25519PublicKey(identity_seed_);
  current_ = NewEncKey();
  accepted_[current_.id] = current_;
}

Time ServiceCore::Now() const {
  return options_.clock != nullptr ? options_.clock->Now() : base::SystemClock::Instance().Now();
}

ServiceCore::EncKey ServiceCore::NewEncKey() {
  EncKey k;
  k.seed = Random(32);
  k.public_key = *crypto::XWingPublicKey(k.seed);
  k.id = agentauth::EncryptionKeyID(k.public_key);
  k.not_after = Now() + options_.encryption_key_lifetime;
  k.issued_at = base::FormatRFC3339Millis(Now());
  return k;
}

std::string ServiceCore::Fingerprint() const { return agentauth::Fingerprint(identity_public_); }

std::string ServiceCore::ServerKeyDocument() {
  std::lock_guard<std::mutex> l(mu_);
  json statement = {{"aead", "AES-256-GCM"},
                    {"context", "vexa-agent-encryption-key-v1"},
                    {"identity", Fingerprint()},
                    {"issued_at", current_.issued_at},
                    {"kdf", "HKDF-SHA256"},
                    {"kem", "MLKEM768-X25519"},
                    {"key_id", current_.id},
                    {"not_after", base::FormatRFC3339Nano(current_.not_after)},
                    {"public_key", base::Base64URL(current_.public_key)}};
  std::string canonical = *ueu::Canonical(statement);
  Bytes sig = *crypto::Ed25519Sign(identity_seed_, canonical);
  json doc = {{"identity",
               {{"algorithm", "ed25519"},
                {"fingerprint", Fingerprint()},
                {"public_key", base::Base64URL(identity_public_)}}},
              {"encryption_key", statement},
              {"signature", base::Base64URL(sig)}};
  return doc.dump();
}

std::string ServiceCore::IssueCode() {
  std::lock_guard<std::mutex> l(mu_);
  std::string code = "vc_" + NewUUID() + "." + base::Base64URL(Random(32)) + "." + Fingerprint();
  codes_.insert(code);
  return code;
}

std::string ServiceCore::IssueBootstrapKey(const std::string& profile_id) {
  std::lock_guard<std::mutex> l(mu_);
  std::string profile = profile_id.empty() ? NewUUID() : profile_id;
  std::string key = "vb_" + profile + "." + base::Base64URL(Random(32)) + "." + Fingerprint();
  bootstrap_[key] = profile;
  return key;
}

std::string ServiceCore::ForeignCode() {
  Bytes other = *crypto::Ed25519PublicKey(Random(32));
  return "vc_" + NewUUID() + "." + base::Base64URL(Random(32)) + "." + agentauth::Fingerprint(other);
}

void ServiceCore::RotateEncryptionKey() {
  std::lock_guard<std::mutex> l(mu_);
  accepted_.clear();
  current_ = NewEncKey();
  accepted_[current_.id] = current_;
}

void ServiceCore::SetEncryptionKeyNotAfter(Time t) {
  std::lock_guard<std::mutex> l(mu_);
  current_.not_after = t;
  accepted_[current_.id] = current_;
}

void ServiceCore::RevokeBootstrapKey(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  revoked_bootstrap_.insert(key);
}

bool ServiceCore::NameTaken(const std::string& profile, const std::string& name, const std::string& nonce) const {
  const auto same = profile_nonces_.find(nonce);
  for (const auto& [id, a] : agents_) {
    if (a.profile_id != profile || a.name != name || a.revoked) continue;
    if (same == profile_nonces_.end() || same->second != id) return true;
  }
  return false;
}

void ServiceCore::Revoke(const std::string& agent_id) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = agents_.find(agent_id); it != agents_.end()) it->second.revoked = true;
}

void ServiceCore::InjectFault(Fault f) {
  std::lock_guard<std::mutex> l(mu_);
  faults_.push_back(std::move(f));
}

void ServiceCore::ClearFaults() {
  std::lock_guard<std::mutex> l(mu_);
  faults_.clear();
}

std::vector<Received> ServiceCore::received() const {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

std::vector<ReceivedBatch> ServiceCore::batches() const {
  std::lock_guard<std::mutex> l(mu_);
  return batches_;
}

std::string ServiceCore::CurrentKeyID() const {
  std::lock_guard<std::mutex> l(mu_);
  return current_.id;
}

std::optional<Fault> ServiceCore::TakeFault(const std::string& path) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->path.empty() && it->path != path) continue;
    Fault f = *it;
    if (--it->count <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

json ServiceCore::GrantFor(const Agent& a) {
  json subject = {{"type", options_.subject_type}};
  if (options_.subject_type == "public") subject["key"] = base::Base64URL(Random(32));
  return json{{"agent",
               {{"id", a.id},
                {"name", a.name},
                {"agent_type", "endpoint"},
                {"enrollment_profile_id", a.profile_id},
                {"expires_at", base::FormatRFC3339Nano(a.expires_at)},
                {"enabled", true}}},
              {"key_id", a.key_id},
              {"subject", subject},
              {"evidence_mode_ceiling", options_.ceiling},
              {"catalogue", {{"id", "vexa.endpoint"}, {"version", "1"}}}};
}

bool ServiceCore::VerifySignature(const agentauth::HeaderList& headers, const std::string& body,
                                  const std::string& method, Received& rec, std::string* key_id) {
  static const RE2 input_re(
      R"re(vexa=\("@method" "vexa-agent-operation" "vexa-encryption-key" "content-digest" "content-type"\);created=([0-9]{1,12});keyid="([0-9a-f-]{36}:[0-9a-f]{16})";nonce="([A-Za-z0-9_-]{22})";alg="ed25519")re");
  static const RE2 sig_re(R"re(vexa=:([A-Za-z0-9+/]{86}==):)re");
  std::string input = headers.Get("Signature-Input");
  std::string created_text, kid, nonce, sig_text;
  if (!RE2::FullMatch(input, input_re, &created_text, &kid, &nonce) ||
      !RE2::FullMatch(headers.Get("Signature"), sig_re, &sig_text)) {
    rec.note = "malformed signature";
    return false;
  }
  std::string digest = "sha-256=:" + base::Base64(base::AsText(crypto::Sha256(body))) + ":";
  if (headers.Get("Content-Digest") != digest) {
    rec.note = "content digest mismatch";
    return false;
  }
  auto agent_it = key_ids_.find(kid);
  if (agent_it == key_ids_.end()) agent_it = previous_key_ids_.find(kid);
  if (agent_it == key_ids_.end()) {
    rec.note = "unknown key id";
    return false;
  }
  Agent& agent = agents_[agent_it->second];
  Bytes pub;
  if (kid == agent.key_id) {
    pub = *base::DecodeBase64URL(agent.public_key);
  } else if (kid == agent.previous_key_id && headers.Get("Vexa-Agent-Operation") == "renew") {
    pub = *base::DecodeBase64URL(agent.previous_public_key);
  } else {
    rec.note = "superseded key id";
    return false;
  }
  std::string params = input.substr(5);
  std::string upper = method;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string base_text = "\"@method\": " + upper + "\n\"vexa-agent-operation\": " +
                          headers.Get("Vexa-Agent-Operation") + "\n\"vexa-encryption-key\": " +
                          headers.Get("Vexa-Encryption-Key") + "\n\"content-digest\": " + digest +
                          "\n\"content-type\": " + headers.Get("Content-Type") +
                          "\n\"@signature-params\": " + params;
  auto sig = base::DecodeBase64(sig_text);
  if (!sig || !crypto::Ed25519Verify(pub, base_text, *sig)) {
    rec.note = "signature does not verify";
    return false;
  }
  int64_t created = std::stoll(created_text);
  int64_t now = std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count();
  if (created < now - kProofWindow || created > now + kProofWindow) {
    rec.note = "signature not fresh";
    return false;
  }
  if (!signature_nonces_.insert(nonce).second) {
    rec.note = "signature nonce replayed";
    return false;
  }
  rec.signature_ok = true;
  rec.agent_id = agent.id;
  *key_id = kid;
  return true;
}

namespace {

struct Inner {
  int status = 200;
  std::string plain;
  std::optional<Bytes> response_key;
  std::string operation;
  std::string content_type = "application/json";
};

}  // namespace

Answer ServiceCore::Handle(const std::string& method, const std::string& path,
                           const agentauth::HeaderList& headers, const std::string& body) {
  std::unique_lock<std::mutex> l(mu_);
  Received rec;
  rec.method = method;
  rec.path = path;
  rec.operation = headers.Get("Vexa-Agent-Operation");
  rec.user_agent = headers.Get("User-Agent");
  std::optional<Fault> fault = TakeFault(path);
  Answer out;
  using K = Fault::Kind;
  if (fault) {
    switch (fault->kind) {
      case K::kStatus:
        out.status = fault->status;
        if (!fault->retry_after.empty()) out.headers.emplace_back("Retry-After", fault->retry_after);
        out.body = R"({"error":"injected"})";
        rec.status = out.status;
        rec.note = "injected status";
        received_.push_back(rec);
        return out;
      case K::kRedirect:
        out.status = 302;
        out.headers.emplace_back("Location", "/v1/redirected");
        rec.status = 302;
        rec.note = "injected redirect";
        received_.push_back(rec);
        return out;
      case K::kOversized:
        out.status = 200;
        out.body.assign(fault->size, 'x');
        rec.status = 200;
        rec.note = "injected oversized body";
        received_.push_back(rec);
        return out;
      case K::kRotateKey:
        l.unlock();
        RotateEncryptionKey();
        l.lock();
        out.status = 421;
        rec.status = 421;
        rec.note = "injected key rotation";
        received_.push_back(rec);
        return out;
      case K::kSlow:
        out.delay = fault->delay;
        break;
      default:
        break;
    }
  }

  Inner inner;
  auto sealed_open = [&](const std::string& op, const std::string& agent_key_id) -> bool {
    inner.operation = op;
    if (headers.Get("Content-Type") != agentauth::kSealedRequestType) {
      inner.status = 415;
      rec.note = "not sealed";
      return false;
    }
    if (rec.operation != op) {
      inner.status = 400;
      rec.note = "wrong operation";
      return false;
    }
    auto key = accepted_.find(headers.Get("Vexa-Encryption-Key"));
    if (key == accepted_.end() || !(Now() < key->second.not_after)) {
      inner.status = 421;
      rec.note = "encryption key not accepted";
      return false;
    }
    if (body.size() < 1120 + 48) {
      inner.status = 400;
      rec.note = "sealed body too short";
      return false;
    }
    Bytes enc(body.begin(), body.begin() + 1120);
    Bytes ct(body.begin() + 1120, body.end());
    auto opened = crypto::HpkeOpen(key->second.seed, enc,
                                   agentauth::requestInfo(op, key->first, agent_key_id), "", ct);
    if (!opened) {
      inner.status = 400;
      rec.note = "does not open";
      return false;
    }
    rec.opened = true;
    inner.response_key = Bytes(opened->begin(), opened->begin() + 32);
    rec.body.assign(opened->begin() + 32, opened->end());
    return true;
  };

  std::string kid;
  auto signed_open = [&](const std::string& op) -> Agent* {
    if (!VerifySignature(headers, body, method, rec, &kid)) {
      inner.status = 401;
      inner.operation = op;
      return nullptr;
    }
    Agent& agent = agents_[rec.agent_id];
    if (agent.revoked) {
      inner.status = 403;
      rec.note = "agent revoked";
      return nullptr;
    }
    if (!(Now() < agent.expires_at)) {
      inner.status = 401;
      rec.note = "agent key expired";
      return nullptr;
    }
    if (!sealed_open(op, kid)) return nullptr;
    return &agent;
  };

  if (method == "GET" && path == "/v1/agents/server-key") {
    l.unlock();
    inner.plain = ServerKeyDocument();
    l.lock();
  } else if (method == "POST" && path == "/v1/agents/enroll") {
    if (sealed_open("enroll", "")) {
      auto req = base::ParseJson(rec.body);
      std::string pub_text, credential, proof_text, proof_nonce, name, nonce;
      int64_t created = 0;
      bool ok = req && req->is_object();
      if (ok) {
        pub_text = StringMember(*req, "public_key");
        credential = StringMember(*req, "credential");
        proof_text = StringMember(*req, "proof");
        proof_nonce = StringMember(*req, "proof_nonce");
        name = StringMember(*req, "name");
        nonce = StringMember(*req, "nonce");
        auto c = req->find("created");
        ok = c != req->end() && c->is_number_integer();
        if (ok) created = c->get<int64_t>();
      }
      auto pub = base::DecodeBase64URL(pub_text);
      auto proof_sig = base::DecodeBase64URL(proof_text);
      int64_t now = std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count();
      bool is_code = codes_.count(credential) != 0;
      auto boot = bootstrap_.find(credential);
      if (!ok || !pub || pub->size() != 32 || !proof_sig) {
        inner.status = 400;
        rec.note = "malformed enrolment";
      } else if (!crypto::Ed25519Verify(
                     *pub,
                     *ueu::Canonical(agentauth::enrolProofMessage(
                         created, agentauth::credentialDigest(credential), proof_nonce, pub_text)),
                     *proof_sig)) {
        inner.status = 400;
        rec.note = "enrolment proof does not verify";
      } else if (created < now - kProofWindow || created > now + kProofWindow) {
        inner.status = 400;
        rec.note = "enrolment proof not fresh";
      } else if (is_code && used_codes_.count(credential) != 0) {
        inner.status = 401;
        rec.note = "code already used";
      } else if (!is_code && boot == bootstrap_.end()) {
        inner.status = 401;
        rec.note = "unknown credential";
      } else if (!is_code && revoked_bootstrap_.count(credential) != 0) {
        inner.status = 401;
        rec.note = "bootstrap key revoked";
      } else if (!is_code && (name.empty() || nonce.empty())) {
        inner.status = 400;
        rec.note = "profile enrolment without name or nonce";
      } else if (!is_code && NameTaken(boot->second, name, nonce)) {
        // One agent per name in a profile: another enrolment (another nonce) under a name in use is
        // refused until that agent is revoked.
        inner.status = 409;
        rec.note = "agent name already enrolled in the profile";
      } else {
        Agent a;
        if (!is_code) {
          if (auto prev = profile_nonces_.find(nonce); prev != profile_nonces_.end()) {
            a = agents_[prev->second];  // the same enrolment repeated: the same agent
            key_ids_.erase(a.key_id);
          } else {
            a.id = NewUUID();
          }
          a.profile_id = boot->second;
          a.name = name;
          profile_nonces_[nonce] = a.id;
        } else {
          a.id = NewUUID();
          used_codes_.insert(credential);
        }
        a.public_key = pub_text;
        a.key_id = AgentKeyID(a.id, *pub);
        a.expires_at = Now() + options_.agent_key_lifetime;
        agents_[a.id] = a;
        key_ids_[a.key_id] = a.id;
        rec.agent_id = a.id;
        inner.plain = GrantFor(a).dump();
      }
    }
  } else if (method == "POST" && path == "/v1/agents/renew") {
    if (Agent* agent = signed_open("renew")) {
      auto req = base::ParseJson(rec.body);
      std::string pub_text, nonce, proof_text;
      if (req && req->is_object()) {
        pub_text = StringMember(*req, "public_key");
        nonce = StringMember(*req, "nonce");
        proof_text = StringMember(*req, "proof");
      }
      auto pub = base::DecodeBase64URL(pub_text);
      auto proof_sig = base::DecodeBase64URL(proof_text);
      if (!pub || pub->size() != 32 || !proof_sig || nonce.size() != 43) {
        inner.status = 400;
        rec.note = "malformed renewal";
      } else if (!crypto::Ed25519Verify(
                     *pub, *ueu::Canonical(agentauth::renewProofMessage(agent->id, kid, pub_text)),
                     *proof_sig)) {
        inner.status = 400;
        rec.note = "renewal proof does not verify";
      } else if (renewals_.count(nonce) != 0 && renewals_[nonce].public_key != pub_text) {
        inner.status = 409;
        rec.note = "renewal nonce reused with another key";
      } else if (kid == agent->previous_key_id) {
        if (renewals_.count(nonce) != 0) {
          inner.plain = renewals_[nonce].grant.dump();  // the same renewal again: the same grant
        } else {
          inner.status = 401;
          rec.note = "superseded key id";
        }
      } else {
        previous_key_ids_.erase(agent->previous_key_id);
        agent->previous_key_id = agent->key_id;
        agent->previous_public_key = agent->public_key;
        previous_key_ids_[agent->key_id] = agent->id;
        key_ids_.erase(agent->key_id);
        agent->public_key = pub_text;
        agent->key_id = AgentKeyID(agent->id, *pub);
        agent->expires_at = Now() + options_.agent_key_lifetime;
        key_ids_[agent->key_id] = agent->id;
        json grant = GrantFor(*agent);
        renewals_[nonce] = Renewal{pub_text, grant};
        inner.plain = grant.dump();
      }
    }
  } else if (method == "POST" && path == "/v1/agents/heartbeat") {
    if (signed_open("heartbeat")) inner.plain = "{}";
  } else if (method == "POST" && path == "/v1/otlp/logs") {
    if (signed_open("otlp-logs")) {
      ReceivedBatch batch;
      batch.agent_id = rec.agent_id;
      CheckBatch(rec.agent_id, rec.body, batch);
      batches_.push_back(batch);
      if (!batch.manifest_ok || !batch.envelopes_ok) {
        inner.plain = json{{"partialSuccess",
                            {{"rejectedLogRecords", batch.records}, {"errorMessage", batch.note}}}}
                          .dump();
      } else {
        inner.plain = "{}";
      }
    }
  } else if (method == "POST" && path == "/v1/test/plain") {
    // Not part of the service contract: a plain endpoint that takes any body and answers "{}", the
    // baseline against which benchmarks measure the price of sealing and signing.
    rec.body = body;
    inner.plain = "{}";
  } else {
    inner.status = 404;
    rec.note = "no such endpoint";
  }

  // The answer: refusals and plain documents as they are, grants and acknowledgements sealed.
  out.status = inner.status;
  rec.status = inner.status;
  if (fault && fault->kind == K::kDrop) {
    out.drop = true;
    rec.note = "injected drop";
  }
  if (inner.status != 200 && inner.status != 201) {
    out.body = json{{"error", rec.note}}.dump();
    out.headers.emplace_back("Content-Type", "application/json");
    received_.push_back(rec);
    return out;
  }
  if (fault && fault->kind == K::kPartialReject) {
    inner.plain = R"({"partialSuccess":{"rejectedLogRecords":1,"errorMessage":"injected"}})";
  }
  out.headers.emplace_back("Vexa-Encryption-Key",
                           fault && fault->kind == K::kAnnounceKey ? fault->announce : current_.id);
  if (!inner.response_key || (fault && fault->kind == K::kUnsealed)) {
    out.headers.emplace_back("Content-Type", "application/json");
    out.body = inner.plain;
    received_.push_back(rec);
    return out;
  }
  std::string op = inner.operation;
  int aad_status = out.status;
  Bytes key = *inner.response_key;
  if (fault && fault->kind == K::kSealedForStatus) aad_status = 201;
  if (fault && fault->kind == K::kSealedForOperation) op = fault->operation;
  if (fault && fault->kind == K::kWrongKey) key = Random(32);
  Bytes nonce = Random(12);
  Bytes ct = *crypto::Aes256GcmSeal(key, nonce, agentauth::responseAAD(op, aad_status), inner.plain);
  out.body.assign(base::AsText(nonce));
  out.body.append(base::AsText(ct));
  out.headers.emplace_back("Content-Type", fault && fault->kind == K::kUpperCaseType
                                               ? "APPLICATION/VND.VEXA.SEALED-RESPONSE"
                                               : "application/vnd.vexa.sealed-response");
  received_.push_back(rec);
  return out;
}

base::Result<agentauth::HttpResponse> InProcessClient::Do(const agentauth::HttpRequest& request,
                                                          size_t body_limit) {
  ++requests_;
  if (auto e = request.context.Err()) return base::Fail(*e);
  std::string rest = request.url.substr(request.url.find("://") + 3);
  std::string path = rest.substr(rest.find('/'));
  Answer a = core_.Handle(request.method, path, request.headers, request.body);
  if (a.drop) return base::Fail("http exchange failed: connection lost");
  if (a.status == 302 || a.status == 301 || a.status == 307 || a.status == 308) {
    return base::Fail("redirects refused");
  }
  agentauth::HttpResponse r;
  r.status = a.status;
  for (const auto& [k, v] : a.headers) r.headers.Add(k, v);
  r.body = a.body.substr(0, body_limit);
  return r;
}

}  // namespace vexa::testing
