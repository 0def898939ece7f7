#include "internal/onboarding/setup.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "internal/agentauth/credential.h"
#include "internal/agentauth/enroll.h"
#include "internal/agentauth/manager.h"
#include "internal/agentauth/store.h"
#include "internal/base/file.h"
#include "internal/base/log_file.h"
#include "internal/onboarding/activate.h"
#include "internal/onboarding/install.h"

namespace vexa::onboarding {
namespace {

// setupLock removes "setup.lock" from the base directory when it goes out of scope. It holds the opened
// base directory, so the removal hits the directory the lock was created in.
class setupLock {
 public:
  explicit setupLock(base::Fd dir) : dir_(std::move(dir)) {}
  setupLock(const setupLock&) = delete;
  setupLock& operator=(const setupLock&) = delete;
  ~setupLock() { base::RemoveAt(dir_.get(), kLockName); }

 private:
  base::Fd dir_;
};

// enrol makes or opens the fresh identity, enrols it with the service and saves the accepted grant.
Status enrol(const base::Context& ctx, const agentauth::FileStore& store, std::string_view endpoint,
             std::string_view code, const SetupOptions& options) {
  auto opened = agentauth::Open(store, std::string(endpoint), "");
  if (!opened) return Status::Storage;
  agentauth::Identity id = std::move(*opened);
  if (id.Endpoint != endpoint) return Status::Existing;

  const std::unique_ptr<agentauth::HttpClient> client = agentauth::Client(options.client);
  struct idleCloser {
    agentauth::HttpClient* c;
    ~idleCloser() { c->CloseIdleConnections(); }
  } closer{client.get()};

  auto enrolment = agentauth::Enroll(ctx, *client, id, code, kUserAgent, options.clock->Now());
  if (!enrolment) return Status::Connection;
  const std::string privateKey = id.PrivateKey;
  if (!id.Accept(enrolment->grant, privateKey, options.clock->Now())) return Status::Connection;
  id.Pin(enrolment->server_key);
  if (!store.Save(id)) return Status::Storage;
  return Status::OK;
}

// locked is everything Setup does while it holds the lock.
Status locked(const base::Context& ctx, std::string_view endpoint, std::string_view code,
              const SetupOptions& options) {
  const Installation& in = options.where;
  const agentauth::FileStore store(in.stateDir);
  auto loaded = store.Load();
  if (loaded && loaded->Enrolled()) {
    if (!reusable(endpoint, code, *loaded)) return Status::Existing;
  } else {
    if (!loaded && !base::IsNotExist(loaded.error())) return Status::Storage;
    // A fresh identity left by an earlier run for another instance conflicts with this request just as
    // an enrolled one does; it stays as it is.
    if (loaded && loaded->Endpoint != endpoint) return Status::Existing;
    if (Status s = enrol(ctx, store, endpoint, code, options); s != Status::OK) return s;
  }

  const Status settled = settleConfig(in.configPath, configBytes(in, endpoint, code), endpoint, writeNew);
  if (settled != Status::OK) return settled;
  if (auto activated = activate(ctx, in, options.activation); !activated) {
    // The helper prints nothing; the agent's log is where an administrator looks for the reason.
    (void)base::AppendLogLine(in.agentLog,
                              "vexa-setup-helper: activation failed: " + activated.error().message() + "\n");
    return Status::Service;
  }
  return Status::OK;
}

}  // namespace

bool reusable(std::string_view endpoint, std::string_view code, const agentauth::Identity& id) {
  auto fingerprint = agentauth::CredentialFingerprint(code);
  return fingerprint && id.Endpoint == endpoint && id.Validate() && id.Server.Identity == *fingerprint;
}

Status Setup(const base::Context& ctx, std::string_view endpoint, std::string_view code,
             const SetupOptions& options) {
  if (::geteuid() != 0) return Status::Privilege;
  const Installation& in = options.where;
  if (!prepare(in)) return Status::Storage;

  auto dir = base::OpenDirectory(in.baseDir);
  if (!dir) return Status::Storage;
  auto lockFile = base::CreateExclusiveAt(dir->get(), kLockName, 0600);
  if (!lockFile) return Status::Storage;  // another run holds it, or it was left behind
  (void)lockFile->Close();
  const setupLock lock(std::move(*dir));
  return locked(ctx, endpoint, code, options);
}

}  // namespace vexa::onboarding
