#include "internal/onboarding/setup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// setupLock holds "setup.lock" in the base directory with an exclusive advisory lock on the open file.
// The kernel drops the lock when its holder ends, however it ends, so the file that a killed run leaves
// behind stops nobody: the next run takes the lock on it and goes on, while two live runs still exclude
// each other. The name is removed on the way out, while the lock is still held.
class setupLock {
 public:
  // take opens (or creates, 0600) the lock file in `dir` and locks it without waiting; it fails when
  // another live run holds it.
  static base::Result<setupLock> take(base::Fd dir) {
    // A run that is just leaving removes the name of the file it locked; a lock taken on that file
    // after it was opened here would guard a file no later run sees, so the lock counts only when the
    // name still leads to the locked file.
    for (int attempt = 0; attempt < 8; ++attempt) {
      const int raw = ::openat(dir.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
      if (raw < 0) return base::Fail(base::Error::FromErrno("open setup lock", errno));
      base::Fd file(raw);
      struct stat held {};
      if (::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid() ||
          held.st_nlink != 1) {
        return base::Fail("setup lock is not a private regular file");
      }
      if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return base::Fail("another setup is running");
        return base::Fail(base::Error::FromErrno("lock setup lock", errno));
      }
      struct stat named {};
      if (::fstatat(dir.get(), kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
          named.st_ino == held.st_ino) {
        if ((held.st_mode & 07777) != 0600 && ::fchmod(file.get(), 0600) != 0) {
          return base::Fail(base::Error::FromErrno("chmod setup lock", errno));
        }
        return setupLock(std::move(dir), std::move(file));
      }
    }
    return base::Fail("setup lock keeps changing");
  }

  setupLock(setupLock&&) = default;
  setupLock(const setupLock&) = delete;
  setupLock& operator=(const setupLock&) = delete;
  ~setupLock() {
    if (file_.valid()) base::RemoveAt(dir_.get(), kLockName);  // still locked: no run can be using it
  }

 private:
  setupLock(base::Fd dir, base::Fd file) : dir_(std::move(dir)), file_(std::move(file)) {}
  base::Fd dir_;
  base::Fd file_;  // closing it releases the lock, after the name is gone
};

// An identity that never enrolled (no agent id and no key id) is what an enrolment that did not complete
// leaves: a key pair the service never accepted. It binds this Mac to no instance.
bool neverEnrolled(const agentauth::Identity& id) { return id.AgentID.empty() && id.KeyID.empty(); }

// forgetFresh removes the identity this run created for an enrolment that failed, so that nothing of the
// attempt stays behind; an identity that has meanwhile enrolled, or is another one, stays.
void forgetFresh(const agentauth::FileStore& store, const std::string& private_key) {
  auto now = store.Load();
  if (now && neverEnrolled(*now) && now->PrivateKey == private_key) (void)store.Remove();
}

// enrol makes or opens the fresh identity, enrols it with the service and saves the accepted grant.
// `created` says that no identity was there before: this run makes it and removes it again when the
// enrolment fails.
Status enrol(const base::Context& ctx, const agentauth::FileStore& store, std::string_view endpoint,
             std::string_view code, bool created, const SetupOptions& options) {
  auto opened = agentauth::Open(store, std::string(endpoint), "");
  if (!opened) return Status::Storage;
  agentauth::Identity id = std::move(*opened);
  const std::string privateKey = id.PrivateKey;
  struct freshForgetter {
    const agentauth::FileStore& store;
    const std::string& key;
    bool armed;
    ~freshForgetter() {
      if (armed) forgetFresh(store, key);
    }
  } forget{store, privateKey, created};
  if (id.Endpoint != endpoint) return Status::Existing;

  const std::unique_ptr<agentauth::HttpClient> client = agentauth::Client(options.client);
  struct idleCloser {
    agentauth::HttpClient* c;
    ~idleCloser() { c->CloseIdleConnections(); }
  } closer{client.get()};

  auto enrolment = agentauth::Enroll(ctx, *client, id, code, kUserAgent, options.clock->Now());
  if (!enrolment) return Status::Connection;
  if (!id.Accept(enrolment->grant, privateKey, options.clock->Now())) return Status::Connection;
  id.Pin(enrolment->server_key);
  if (!store.Save(id)) return Status::Storage;
  forget.armed = false;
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
    bool created = !loaded;
    if (loaded && neverEnrolled(*loaded) && loaded->Endpoint != endpoint) {
      // Left by an attempt for another instance that never completed (a made-up code, an address where
      // nothing answers, a run that was killed): it belongs to no instance, so it gives way.
      if (!store.Remove()) return Status::Storage;
      created = true;
    } else if (loaded && loaded->Endpoint != endpoint) {
      return Status::Existing;
    }
    if (Status s = enrol(ctx, store, endpoint, code, created, options); s != Status::OK) return s;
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
  auto lock = setupLock::take(std::move(*dir));
  if (!lock) return Status::Storage;  // another live run holds it
  return locked(ctx, endpoint, code, options);
}

}  // namespace vexa::onboarding
