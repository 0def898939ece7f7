// Queue: the agent's durable evidence queue, the file "pending.db" in its state directory.
//
// Every envelope a cycle produces is sealed into the agent's hash chain and stored here before any
// delivery is tried; records leave only after the service has acknowledged their whole batch. The chain
// state lives in the same file, so sealing a cycle's envelopes and queueing them is one transaction: after
// a crash either all of them are queued with the chain advanced past them, or none is and the chain is as
// it was. Records are kept under their chain sequence as 20 decimal digits, so the store's key order is the
// chain order and the oldest record comes first.
//
// One process holds the queue at a time (an exclusive file lock, waited for at most one second); a queue
// is opened once per cycle and closed when the cycle ends. Every operation is one transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/ueu/seal.h"

namespace vexa::kvstore {
class DB;
}

namespace vexa::agent {

// Limits of the queue.
inline constexpr uint64_t maxQueued = 4096;          // records after a sealing transaction
inline constexpr size_t kMaxBatchRecords = 64;       // records in one delivery batch
inline constexpr size_t kMaxBatchBytes = 700000;     // stored value bytes of one batch stay below this

// The refusal of seal when the cycle's envelopes would take the queue past maxQueued. Test with
// base::Is(err, ErrQueueFull()); its text is "posture queue full; older evidence retained".
const base::Error& ErrQueueFull();

// The refusal of seal when the chain cannot be continued without replacing a queued record: the newest
// record lies beyond the chain state (or there is none) and does not give its sequence and hash. Test
// with base::Is(err, ErrChainResume()); its text names the record and the reason.
const base::Error& ErrChainResume();

// The next batch to deliver: the store keys and their decoded records, oldest first.
struct Batch {
  std::vector<std::string> Keys;
  std::vector<ueu::Sealed> Records;
};

// What a status display reports about the queue: the records waiting, the oldest of them and the chain's
// last sequence.
struct QueueSummary {
  uint64_t Queued = 0;
  std::optional<ueu::Sealed> Oldest;  // absent when nothing is queued
  int64_t Sequence = 0;
};

// The refusal of OpenForReading while another process (a running agent's cycle) holds the queue; test
// with base::Is(err, ErrQueueBusy()). Its text is "posture queue in use".
const base::Error& ErrQueueBusy();

// What a heartbeat reports about the queue.
struct QueueStatus {
  uint64_t Queued = 0;   // records waiting
  int64_t Sequence = 0;  // sequence of the last sealed record, 0 before the first
};

class Queue {
 public:
  // Open checks the state directory and an existing queue file with privatePath, then opens the file
  // (creating it with mode 0600) and takes its lock, waiting at most one second. Every failure of the
  // store itself (lock not obtained, damaged file) is reported as "cannot lock posture queue".
  static base::Result<std::unique_ptr<Queue>> Open(const std::string& state_dir);

  // OpenForReading opens an existing queue file for reading only, for a status display. It creates
  // nothing, never waits: it tries the store's shared lock once and fails with ErrQueueBusy() when a
  // process holds the queue, and it holds that lock only until Close, so that an agent's cycle, which
  // waits up to one second for its exclusive lock, is never refused because of it. The state directory
  // and the file must pass privatePath; a missing file is the system's "does not exist" error, a file
  // the store refuses is reported with the store's error.
  static base::Result<std::unique_ptr<Queue>> OpenForReading(const std::string& state_dir);

  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // dropEarlierReports removes every record that is not sealed evidence (a value that does not decode as a
  // sealed record with an evidence id and at least one canonical byte). Valid records are never touched.
  base::Result<void> dropEarlierReports();

  // seal seals `envelopes` in order into the chain under `stream` and stores them, each with the time
  // `clock` gives at its sealing. All or nothing: on any error no envelope is stored and the chain stays
  // as it was. Refused with ErrQueueFull() when the queue would then hold more than maxQueued records.
  // A stored record is never replaced: when the chain state is missing or behind the newest queued
  // record, the chain continues from that record's sequence and hash (refused with ErrChainResume()
  // when it cannot give them).
  base::Result<void> seal(const std::string& stream, std::vector<nlohmann::json> envelopes,
                          const base::Clock& clock);

  // pending gives the next batch: the oldest records, at most kMaxBatchRecords, whose stored sizes add up
  // to less than kMaxBatchBytes. A record that does not decode fails the whole read.
  base::Result<Batch> pending();

  // remove deletes exactly `keys` in one transaction; on error none of them is removed.
  base::Result<void> remove(const std::vector<std::string>& keys);

  // status reads the number of queued records and the chain's sequence; it never fails (an unreadable
  // chain state counts as sequence 0).
  QueueStatus status();

  // summary reads the number of queued records, the oldest record and the chain state in one read
  // transaction. Unlike status it reports damage: a record or chain state that does not decode, or a
  // damaged page, is its error.
  base::Result<QueueSummary> summary();

  // check is the store's own consistency check of the committed file: every page reached once or free,
  // keys sorted and unique, counts and sizes within bounds. It reads only; the first problem is its error.
  base::Result<void> check();

  // Close releases the file and its lock; also done when the queue is destroyed.
  void Close();

 private:
  explicit Queue(std::unique_ptr<kvstore::DB> db);
  std::unique_ptr<kvstore::DB> db_;
};

// queueKey formats a chain sequence as the record's store key ("%020d").
std::string queueKey(int64_t sequence);

}  // namespace vexa::agent
