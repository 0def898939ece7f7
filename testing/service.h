// A stand-in VEXA service for tests and local runs: HTTPS on 127.0.0.1 with a throw-away CA, its own
// Ed25519 identity key and X-Wing encryption key, enrolment codes and bootstrap keys it issues, and
// every endpoint the agent uses, with the checks a real service makes: it opens each sealed request,
// verifies request signatures, enrolment and renewal proofs, batch manifests, each envelope's hash and
// the chain's continuity, and answers sealed under the request's response key.
//
// ServiceCore holds the logic and can be called in process (InProcessClient, for fast tests with a fixed
// clock); Service puts it behind a TLS server on an ephemeral port. Faults can be injected one request
// at a time, and everything the service received and verified is recorded for the test to read. A
// Service stops by itself after its lifetime (two minutes by default), so a forgotten one cannot
// outlive its test.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agentauth/http.h"
#include "internal/base/encoding.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "testing/test_ca.h"

namespace vexa::testing {

struct ServiceOptions {
  base::Duration agent_key_lifetime = std::chrono::hours(24 * 30);
  base::Duration encryption_key_lifetime = std::chrono::hours(24 * 30);
  std::string subject_type = "pairwise";  // or "public"
  std::string ceiling = "events";
  // Clock of the service's own decisions (expiry, proof freshness); the system clock when null.
  const base::Clock* clock = nullptr;
  // A Service stops by itself after this long.
  base::Duration lifetime = std::chrono::minutes(2);
};

// One injected fault, applied to the next `count` requests whose path is `path` ("" for any path).
struct Fault {
  enum class Kind {
    kStatus,             // answer `status` (with "Retry-After" `retry_after` when non-empty), unsealed
    kRedirect,           // 302 to another path of the service
    kOversized,          // status 200 with a body of `size` bytes
    kUnsealed,           // process, then answer the plain JSON with "application/json"
    kUpperCaseType,      // process, answer sealed but with the media type in upper case
    kSealedForStatus,    // process, seal for status 201 and answer 200
    kSealedForOperation, // process, seal for operation `operation`
    kWrongKey,           // answer 200 sealed under a random key
    kSlow,               // wait `delay` (or until the service stops) before answering
    kRotateKey,          // rotate the encryption key and answer 421
    kPartialReject,      // log export: answer a partial rejection
    kAnnounceKey,        // process, announce `announce` in "Vexa-Encryption-Key"
    kDrop,               // process, then close the connection without answering
  };
  Kind kind = Kind::kStatus;
  std::string path;
  int status = 503;
  std::string retry_after;
  size_t size = 65537;
  std::string operation = "heartbeat";
  std::string announce;
  base::Duration delay = std::chrono::seconds(10);
  int count = 1;
};

// What the service received and how it judged it.
struct Received {
  std::string method;
  std::string path;
  std::string operation;   // "Vexa-Agent-Operation"
  std::string user_agent;
  int status = 0;          // the status answered
  bool opened = false;     // the sealed body opened with the named key
  bool signature_ok = false;
  std::string agent_id;    // the agent the signature or grant belongs to
  std::string body;        // the opened request body
  std::string note;        // why a request was refused
};

struct ReceivedBatch {
  std::string agent_id;
  bool manifest_ok = false;
  bool envelopes_ok = false;  // every envelope's hash matches and the chain continues
  size_t records = 0;
  std::vector<std::string> evidence_ids;
  std::string note;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  base::Duration delay{0};
  bool drop = false;  // close the connection instead of answering
};

class ServiceCore {
 public:
  explicit ServiceCore(ServiceOptions options);

  // The identity fingerprint that credentials pin.
  std::string Fingerprint() const;
  std::string ServerKeyDocument();
  // IssueCode makes a one-time enrolment code; IssueBootstrapKey a reusable profile key.
  std::string IssueCode();
  std::string IssueBootstrapKey(const std::string& profile_id = "");
  // RevokeBootstrapKey refuses every later enrolment with `key` (agents it enrolled keep working).
  void RevokeBootstrapKey(const std::string& key);
  // A credential carrying another service's fingerprint.
  std::string ForeignCode();
  void RotateEncryptionKey();
  void SetEncryptionKeyNotAfter(base::Time t);
  void Revoke(const std::string& agent_id);
  void InjectFault(Fault f);
  void ClearFaults();

  std::vector<Received> received() const;
  std::vector<ReceivedBatch> batches() const;
  std::string CurrentKeyID() const;

  Answer Handle(const std::string& method, const std::string& path,
                const agentauth::HeaderList& headers, const std::string& body);

  base::Time Now() const;

 private:
  struct EncKey {
    base::Bytes seed;
    base::Bytes public_key;
    std::string id;
    base::Time not_after;
    std::string issued_at;
  };
  struct Agent {
    std::string id, name, profile_id, public_key, key_id;
    // The key replaced by the last renewal: it may still sign a repeat of that renewal, so that an agent
    // whose grant was lost on the way receives it again.
    std::string previous_public_key, previous_key_id;
    base::Time expires_at;
    bool revoked = false;
    std::string last_hash;  // chain continuity across batches
    int64_t last_sequence = 0;
    // The hash of every record already accepted, by sequence: an agent that never saw the answer to a
    // batch (connection lost, process ended) sends the same records again, and they are acknowledged
    // again instead of being taken for a broken chain.
    std::map<int64_t, std::string> accepted;
  };
  struct Renewal {
    std::string public_key;
    nlohmann::json grant;
  };

  EncKey NewEncKey();
  std::optional<Fault> TakeFault(const std::string& path);
  Answer HandleLocked(const std::string& method, const std::string& path,
                      const agentauth::HeaderList& headers, const std::string& body, Received& rec);
  nlohmann::json GrantFor(const Agent& a);
  // Whether an agent other than the one `nonce` enrolled holds `name` in `profile` and is not revoked.
  bool NameTaken(const std::string& profile, const std::string& name, const std::string& nonce) const;
  bool VerifySignature(const agentauth::HeaderList& headers, const std::string& body,
                       const std::string& method, Received& rec, std::string* key_id);
  void CheckBatch(const std::string& agent_id, const std::string& body, ReceivedBatch& batch);

  ServiceOptions options_;
  mutable std::mutex mu_;
  base::Bytes identity_seed_;
  base::Bytes identity_public_;
  EncKey current_;
  std::map<std::string, EncKey> accepted_;  // key id -> key
  std::set<std::string> codes_;
  std::set<std::string> used_codes_;
  std::map<std::string, std::string> bootstrap_;  // credential -> profile id
  std::set<std::string> revoked_bootstrap_;
  std::map<std::string, Agent> agents_;            // agent id -> agent
  std::map<std::string, std::string> key_ids_;     // key id -> agent id
  std::map<std::string, std::string> previous_key_ids_;  // replaced key id -> agent id
  std::map<std::string, Renewal> renewals_;        // nonce -> renewal
  std::map<std::string, std::string> profile_nonces_;  // enrolment nonce -> agent id
  std::deque<Fault> faults_;
  std::vector<Received> received_;
  std::vector<ReceivedBatch> batches_;
  std::set<std::string> signature_nonces_;
};

// Service: ServiceCore behind HTTPS on 127.0.0.1.
class Service {
 public:
  // Start makes the CA (its PEM written into `dir`, which must exist) and listens on an ephemeral port.
  static base::Result<std::unique_ptr<Service>> Start(const std::string& dir, ServiceOptions options = {});
  ~Service();
  void Stop();

  ServiceCore& core() { return core_; }
  // "https://127.0.0.1:<port>/v1/otlp/logs"
  std::string Endpoint() const;
  std::string BaseURL() const;
  std::string CAFile() const { return ca_file_; }
  int port() const { return port_; }

 private:
  explicit Service(ServiceOptions options);
  struct Impl;
  ServiceCore core_;
  std::unique_ptr<TestCA> ca_;
  std::string ca_file_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// InProcessClient answers through a ServiceCore directly, without a network: for tests that fix time.
class InProcessClient : public agentauth::HttpClient {
 public:
  explicit InProcessClient(ServiceCore& core) : core_(core) {}
  base::Result<agentauth::HttpResponse> Do(const agentauth::HttpRequest& request,
                                           size_t body_limit) override;
  int requests() const { return requests_; }

 private:
  ServiceCore& core_;
  int requests_ = 0;
};

}  // namespace vexa::testing
