#include "internal/agent/queue.h"

#include <errno.h>
#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "internal/kvstore/db.h"
#include "internal/agent/config.h"
#include "internal/base/installation.h"

namespace vexa::agent {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr const char* kPendingBucket = "pending";
constexpr const char* kMetaBucket = "meta";
constexpr const char* kChainKey = "chain";

// isSealedEvidence tells a record that dropEarlierReports keeps: it decodes as a sealed record with an
// evidence id and at least one canonical byte.
bool isSealedEvidence(std::string_view value) {
  auto rec = ueu::ParseSealed(value);
  return rec && !rec->EvidenceID.empty() && !rec->Canonical.empty();
}

// isSequenceKey tells the keys that seal writes: exactly 20 decimal digits.
bool isSequenceKey(std::string_view key) {
  if (key.size() != 20) return false;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

const Error& ErrQueueFull() {
  static const Error err("posture queue full; older evidence retained");
  return err;
}

const Error& ErrChainResume() {
  static const Error err("cannot continue the evidence chain");
  return err;
}

namespace {

// resumeChain moves `chain` past the newest record stored under a sequence key when that record lies
// beyond it, taking its sequence and hash: the chain state may be missing (a damaged file, one restored
// from a backup or written by another tool) or behind the records, and sealing must neither replace a
// queued record nor break the chain the service follows. A newest record that cannot give its place in
// the chain refuses the seal.
Result<void> resumeChain(kvstore::Bucket& pending, ueu::Chain& chain) {
  auto c = pending.NewCursor();
  bool ok = c.Last();
  while (ok && (c.is_bucket() || !isSequenceKey(c.key()))) ok = c.Prev();
  if (auto st = c.status(); !st) return st;
  if (!ok || c.key() <= queueKey(chain.Sequence)) return {};
  const std::string key(c.key());
  auto refuse = [&](const std::string& why) {
    return Fail(Error::Wrap(ErrChainResume().message() + " after queued record " + key + ": " + why +
                                "; this cycle's evidence was not stored",
                            ErrChainResume()));
  };
  auto rec = ueu::ParseSealed(c.value());
  if (!rec) return refuse(rec.error().message());
  if (rec->Sequence <= 0 || queueKey(rec->Sequence) != key) {
    return refuse("its Sequence does not match its key");
  }
  if (rec->Hash.empty()) return refuse("it has no Hash");
  chain.Sequence = rec->Sequence;
  chain.LastHash = rec->Hash;
  return {};
}

}  // namespace

std::string queueKey(int64_t sequence) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%020" PRId64, sequence);
  return buf;
}

Queue::Queue(std::unique_ptr<kvstore::DB> db) : db_(std::move(db)) {}

Queue::~Queue() { Close(); }

void Queue::Close() {
  if (db_) {
    db_->Close();
    db_.reset();
  }
}

Result<std::unique_ptr<Queue>> Queue::Open(const std::string& state_dir) {
  if (auto r = privatePath(state_dir, true); !r) return Fail(r.error());
  const std::string path = cleanPath(state_dir) + "/" + base::kQueueFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(Error::FromErrno("lstat " + path, errno));
  } else if (auto r = privatePath(path, false); !r) {
    return Fail(r.error());
  }
  kvstore::Options opts;
  opts.lock_timeout = std::chrono::seconds(1);
  auto db = kvstore::DB::Open(path, 0600, opts);
  if (!db) return Fail("cannot lock posture queue");
  return std::unique_ptr<Queue>(new Queue(std::move(*db)));
}

Result<void> Queue::dropEarlierReports() {
  // Find the keys to drop in a read transaction first, so that the common case (nothing to drop) costs no
  // commit. The file lock keeps every other process out, so nothing changes in between.
  std::vector<std::string> drop;
  auto scan = db_->View([&](kvstore::Tx& tx) -> Result<void> {
    kvstore::Bucket* b = tx.GetBucket(kPendingBucket);
    if (b == nullptr) return {};
    auto c = b->NewCursor();
    for (bool ok = c.First(); ok; ok = c.Next()) {
      if (c.is_bucket() || !isSealedEvidence(c.value())) drop.emplace_back(c.key());
    }
    return c.status();
  });
  if (!scan) return scan;
  if (drop.empty()) return {};
  return db_->Update([&](kvstore::Tx& tx) -> Result<void> {
    kvstore::Bucket* b = tx.GetBucket(kPendingBucket);
    if (b == nullptr) return {};
    for (const auto& key : drop) {
      auto r = b->GetBucket(key) != nullptr ? b->DeleteBucket(key) : b->Delete(key);
      if (!r) return r;
    }
    return {};
  });
}

Result<void> Queue::seal(const std::string& stream, std::vector<nlohmann::json> envelopes,
                         const base::Clock& clock) {
  return db_->Update([&](kvstore::Tx& tx) -> Result<void> {
    auto pending = tx.CreateBucketIfNotExists(kPendingBucket);
    if (!pending) return Fail(pending.error());
    auto meta = tx.CreateBucketIfNotExists(kMetaBucket);
    if (!meta) return Fail(meta.error());
    if ((*pending)->KeyCount() + envelopes.size() > maxQueued) return Fail(ErrQueueFull());

    ueu::Chain chain;
    if (auto stored = (*meta)->Get(kChainKey)) {
      auto decoded = ueu::ParseChain(*stored);
      if (!decoded) return Fail(decoded.error());
      chain = *decoded;
    }
    if (auto r = resumeChain(**pending, chain); !r) return r;
    for (auto& envelope : envelopes) {
      auto sealed = ueu::Seal(envelope, stream, chain, clock.Now());
      if (!sealed) return Fail(sealed.error());
      const std::string key = queueKey(sealed->Sequence);
      if ((*pending)->Get(key)) {
        return Fail(Error::Wrap(ErrChainResume().message() + ": record " + key + " is already queued",
                                ErrChainResume()));
      }
      if (auto r = (*pending)->Put(key, ueu::SealedJSON(*sealed)); !r) return r;
    }
    return (*meta)->Put(kChainKey, ueu::ChainJSON(chain));
  });
}

Result<Batch> Queue::pending() {
  Batch batch;
  auto r = db_->View([&](kvstore::Tx& tx) -> Result<void> {
    kvstore::Bucket* b = tx.GetBucket(kPendingBucket);
    if (b == nullptr) return {};
    size_t total = 0;
    auto c = b->NewCursor();
    for (bool ok = c.First(); ok && batch.Keys.size() < kMaxBatchRecords; ok = c.Next()) {
      std::string_view value = c.value();
      if (total + value.size() >= kMaxBatchBytes) break;
      total += value.size();
      auto rec = ueu::ParseSealed(value);
      if (!rec) return Fail(rec.error());
      batch.Keys.emplace_back(c.key());
      batch.Records.push_back(std::move(*rec));
    }
    return c.status();
  });
  if (!r) return Fail(r.error());
  return batch;
}

Result<void> Queue::remove(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  return db_->Update([&](kvstore::Tx& tx) -> Result<void> {
    kvstore::Bucket* b = tx.GetBucket(kPendingBucket);
    if (b == nullptr) return Fail(kvstore::ErrBucketNotFound());
    for (const auto& key : keys) {
      if (auto r = b->Delete(key); !r) return r;
    }
    return {};
  });
}

QueueStatus Queue::status() {
  QueueStatus st;
  (void)db_->View([&](kvstore::Tx& tx) -> Result<void> {
    if (kvstore::Bucket* b = tx.GetBucket(kPendingBucket)) st.Queued = b->KeyCount();
    if (kvstore::Bucket* m = tx.GetBucket(kMetaBucket)) {
      if (auto stored = m->Get(kChainKey)) {
        if (auto chain = ueu::ParseChain(*stored)) st.Sequence = chain->Sequence;
      }
    }
    return {};
  });
  return st;
}

const Error& ErrQueueBusy() {
  static const Error err("posture queue in use");
  return err;
}

Result<std::unique_ptr<Queue>> Queue::OpenForReading(const std::string& state_dir) {
  if (auto r = privatePath(state_dir, true); !r) return Fail(r.error());
  const std::string path = cleanPath(state_dir) + "/" + base::kQueueFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat " + path, errno));
  if (auto r = privatePath(path, false); !r) return Fail(r.error());
  kvstore::Options opts;
  opts.read_only = true;  // shared lock, tried once (no lock_timeout), no commit, no file created
  auto db = kvstore::DB::Open(path, 0600, opts);
  if (!db) {
    if (base::Is(db.error(), kvstore::ErrTimeout())) return Fail(ErrQueueBusy());
    return Fail(db.error());
  }
  return std::unique_ptr<Queue>(new Queue(std::move(*db)));
}

Result<void> Queue::check() { return db_->Check(); }

Result<QueueSummary> Queue::summary() {
  QueueSummary sum;
  auto r = db_->View([&](kvstore::Tx& tx) -> Result<void> {
    if (kvstore::Bucket* b = tx.GetBucket(kPendingBucket)) {
      sum.Queued = b->KeyCount();
      auto c = b->NewCursor();
      if (c.First()) {
        auto rec = ueu::ParseSealed(c.value());
        if (!rec) return Fail(rec.error());
        sum.Oldest = std::move(*rec);
      }
      if (auto s = c.status(); !s) return s;
    }
    if (kvstore::Bucket* m = tx.GetBucket(kMetaBucket)) {
      if (auto stored = m->Get(kChainKey)) {
        auto chain = ueu::ParseChain(*stored);
        if (!chain) return Fail(chain.error());
        sum.Sequence = chain->Sequence;
      }
    }
    return {};
  });
  if (!r) return Fail(r.error());
  return sum;
}

}  // namespace vexa::agent
