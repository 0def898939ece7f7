// DB: an embedded, single-file, transactional key-value store.
//
// The file is a copy-on-write B+tree of fixed-size pages with two alternating meta pages (layout in
// page.h). Keys are byte strings kept in ascending byte order inside named buckets; buckets nest. One
// process holds the file at a time (a BSD flock: exclusive for writers, shared for read-only opens).
// Within the process any number of read transactions run beside at most one write transaction; a reader
// sees the state that was committed when it began.
//
//   auto db = DB::Open(path, 0600, {.lock_timeout = std::chrono::seconds(1)});
//   if (!db) return db.error();
//   auto r = (*db)->Update([&](Tx& tx) -> Result<void> {
//     auto b = tx.CreateBucketIfNotExists("pending");
//     if (!b) return Fail(b.error());
//     return (*b)->Put("00000000000000000001", record);
//   });
//   (*db)->View([&](Tx& tx) -> Result<void> {
//     Bucket* b = tx.GetBucket("pending");
//     if (b == nullptr) return {};
//     auto c = b->NewCursor();
//     for (bool ok = c.First(); ok; ok = c.Next()) Use(c.key(), c.value());
//     return c.status();
//   });
//
// A commit writes the changed pages to free space, flushes them, then writes the meta page and flushes
// it; only that last write makes the transaction visible, so a crash at any moment leaves either the old
// or the new state. A failed write, extension or flush rolls the transaction back.
//
// Damaged files are refused at opening or, when the damage lies deeper, reported as errors by the
// operation that meets it; reading never goes outside the file. Read accessors that cannot return an
// error (Get, GetBucket, cursor moves) record the first damage they meet in the transaction: View returns
// it, and Update rolls back with it.
//
// Lifetimes: Bucket pointers, cursors and the string_views they hand out belong to the transaction and
// end with it. In a write transaction, views and cursors of a bucket are also invalidated by the next
// change to that bucket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/kvstore/file_ops.h"
#include "internal/kvstore/page.h"

namespace vexa::kvstore {

using base::Error;
using base::Result;

// Sentinel errors; test with base::Is(err, ErrTimeout()).
const Error& ErrTimeout();          // "timeout": the file lock was not obtained in time
const Error& ErrInvalid();          // "invalid database": no valid meta page
const Error& ErrCorrupt();          // "database corrupted": a page that breaks the layout was met
const Error& ErrBucketNotFound();   // "bucket not found"
const Error& ErrBucketExists();     // "bucket already exists"
const Error& ErrIncompatible();     // "incompatible value": a value where a bucket is (or the reverse)
const Error& ErrTxNotWritable();    // "tx not writable"
const Error& ErrKeyRequired();      // "key required"
const Error& ErrKeyTooLarge();      // "key too large"
const Error& ErrValueTooLarge();    // "value too large"

// Limits of the layout.
inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = 2147483646;

struct Options {
  // How long Open waits for the file lock; it retries every 50 ms and gives up once the time waited
  // exceeds lock_timeout - 50 ms. Zero or less tries once.
  std::chrono::milliseconds lock_timeout{0};
  // Opens without writing: shared lock, no commits.
  bool read_only = false;
  // Page size of a new file; 0 takes the operating system's. Existing files keep their own.
  uint32_t page_size = 0;
  // The file operations used by commits (tests inject failures); nullptr uses the system's.
  std::shared_ptr<FileOps> file_ops;
};

struct BucketStats {
  uint64_t key_n = 0;        // elements directly in this bucket (plain values and nested buckets)
  uint64_t depth = 0;        // levels of the bucket's tree (1 for a single leaf)
  uint64_t branch_pages = 0; // pages of the tree, counting the first page of each
  uint64_t leaf_pages = 0;
  uint64_t overflow_pages = 0;
  bool inline_bucket = false;
};

class Tx;
class Bucket;
class DB;
struct Node;
struct Mapping;

// Cursor walks the elements of one bucket in key order. Positioning calls return true when the cursor
// lands on an element; key(), value() and is_bucket() then describe it. After false the cursor is
// off the end and status() tells whether that was the end or damage.
class Cursor {
 public:
  bool First();
  bool Last();
  bool Next();
  bool Prev();
  // Moves to the first element whose key is at or after `key`.
  bool Seek(std::string_view key);

  bool valid() const { return valid_; }
  std::string_view key() const;
  // The element's value; empty for a nested bucket (is_bucket() is then true).
  std::string_view value() const;
  bool is_bucket() const;
  Result<void> status() const;

 private:
  friend class Bucket;
  // One level of the path from the bucket's root to the current element: a page of the file, or the
  // transaction's changed copy of it.
  struct Frame {
    Node* node = nullptr;
    const uint8_t* data = nullptr;
    size_t size = 0;
    PageID id = 0;
    bool leaf = false;
    int index = 0;
    int count = 0;
  };
  explicit Cursor(Bucket* b) : bucket_(b) {}
  void Reset();
  bool Push(PageID id);
  bool SeekLeaf(std::string_view key);
  bool Descend(bool to_last);
  bool Settle(bool forward);
  bool Land();
  bool Step(bool forward);
  bool KeyAt(const Frame& f, int i, std::string_view* key);
  bool ChildAt(const Frame& f, PageID* child);
  bool Fail(const Error& e);
  std::string_view RawValue() const;
  uint32_t Flags() const;
  Bucket* bucket_;
  std::vector<Frame> stack_;
  std::unordered_set<PageID> leaves_seen_;  // a leaf met twice in one walk means a damaged tree
  bool valid_ = false;
  Element current_;
  std::optional<Error> error_;
};

// Bucket is a named collection of keys, possibly holding nested buckets. Obtained from a Tx.
class Bucket {
 public:
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // The value stored under key; nullopt when absent or when key names a nested bucket.
  std::optional<std::string_view> Get(std::string_view key);
  // Stores value under key (1..32768 bytes; value up to 2147483646 bytes). Refused when key names a
  // nested bucket.
  Result<void> Put(std::string_view key, std::string_view value);
  // Removes key; absent keys are no error. Refused when key names a nested bucket.
  Result<void> Delete(std::string_view key);

  // The nested bucket under name; nullptr when absent or when name holds a plain value.
  Bucket* GetBucket(std::string_view name);
  // Creates a nested bucket; refused when name exists (ErrBucketExists, or ErrIncompatible for a value).
  Result<Bucket*> CreateBucket(std::string_view name);
  // Returns the nested bucket, creating it when absent; refused when name holds a plain value.
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name);
  // Removes a nested bucket with everything in it. Pointers to it (and to buckets inside it) end.
  Result<void> DeleteBucket(std::string_view name);

  Cursor NewCursor() { return Cursor(this); }
  // Walks the bucket's tree (not the nested buckets' trees); damage is recorded in the transaction.
  BucketStats Stats();
  uint64_t KeyCount() { return Stats().key_n; }

  // The bucket's sequence counter.
  uint64_t Sequence() const { return sequence_; }
  Result<void> SetSequence(uint64_t v);
  // Increments the counter and returns the new value.
  Result<uint64_t> NextSequence();

  Tx& tx() { return *tx_; }
  bool writable() const;

 private:
  friend class Tx;
  friend class Cursor;
  friend class DB;
  friend class Checker;
  friend struct Node;
  Bucket(Tx* tx, Bucket* parent, PageID root, uint64_t sequence, std::string inline_page);

  Result<PageSpan> Page(PageID id);  // id 0 is the inline page
  Node* CachedNode(PageID id);
  Result<Node*> NodeFor(PageID id, Node* parent, std::string_view key);
  Result<Node*> PathNode(const Cursor& c);
  Node* NewNode();
  void Touch();
  Result<Cursor> SeekFor(std::string_view key, bool* found);
  Result<void> PutElement(std::string_view key, std::string_view value, uint32_t flags);
  Result<void> FreeAll(int depth);
  Result<void> FreeTree(PageID id, int depth);
  Result<void> Rebalance();
  Result<void> RebalanceNode(Node* n);
  Result<void> Spill();
  Result<void> SpillNode(Node* n);
  bool Inlineable() const;
  std::string InlineValue() const;
  void StatsWalk(PageID id, int depth, BucketStats* st, std::unordered_set<PageID>* seen);

  Tx* tx_;
  Bucket* parent_;
  PageID root_;
  uint64_t sequence_;
  std::string inline_page_;  // the inline leaf page when root_ == 0
  bool modified_ = false;
  Node* root_node_ = nullptr;
  std::unordered_map<PageID, Node*> nodes_;
  std::vector<std::unique_ptr<Node>> node_arena_;
  std::map<std::string, std::unique_ptr<Bucket>, std::less<>> children_;
};

// Tx is one transaction; it exists only inside View or Update.
class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  TxID id() const { return meta_.txid; }
  bool writable() const { return writable_; }
  DB& db() { return *db_; }

  // Top-level buckets; the same contracts as the Bucket methods of the same names.
  Bucket* GetBucket(std::string_view name) { return root_->GetBucket(name); }
  Result<Bucket*> CreateBucket(std::string_view name) { return root_->CreateBucket(name); }
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name) {
    return root_->CreateBucketIfNotExists(name);
  }
  Result<void> DeleteBucket(std::string_view name) { return root_->DeleteBucket(name); }
  // Walks the names of the top-level buckets.
  Cursor NewCursor() { return root_->NewCursor(); }
  Bucket& Root() { return *root_; }

  // The first damage met by a read accessor, if any.
  Result<void> status() const;

 private:
  friend class DB;
  friend class Bucket;
  friend class Cursor;
  friend class Checker;
  friend struct Node;
  Tx(DB* db, bool writable, const Meta& meta, std::shared_ptr<const Mapping> map);

  Result<PageSpan> ReadPage(PageID id) const;
  uint8_t* Allocate(uint64_t pages, PageID* id);
  Result<void> Free(PageID id);
  void Record(const Error& e);

  DB* db_;
  bool writable_;
  Meta meta_;
  std::shared_ptr<const Mapping> map_;
  std::unique_ptr<Bucket> root_;
  Freelist freelist_;                                // a writer's working copy
  std::map<PageID, std::vector<uint8_t>> dirty_;     // pages to write, by id
  std::unordered_set<PageID> freed_;                 // pages this writer released
  std::optional<Error> damage_;
};

class DB {
 public:
  // Opens (creating with `mode` when absent) and locks the file at path. A new or empty file is
  // initialised with two meta pages, an empty freelist and an empty top-level tree. A file with no
  // valid meta page is refused (ErrInvalid) and left untouched. A file whose current meta page records
  // no freelist gets one at once through an empty commit (not in read-only mode).
  static Result<std::unique_ptr<DB>> Open(const std::string& path, mode_t mode, const Options& options);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs fn in a read transaction; returns fn's error, or else the first damage the transaction met.
  Result<void> View(const std::function<Result<void>(Tx&)>& fn);
  // Runs fn in the one write transaction and commits it. When fn fails, damage was met, or the commit
  // fails, nothing of the transaction reaches the file and its error is returned. Calls from several
  // threads take turns; calling Update from inside fn is not allowed.
  Result<void> Update(const std::function<Result<void>(Tx&)>& fn);

  // Verifies the committed file: every page below the high-water mark is reached once or listed free
  // (not both), keys are sorted and unique, branch keys equal their child's first key, and counts and
  // sizes are within bounds. Returns the first problem found.
  Result<void> Check();

  uint32_t page_size() const { return page_size_; }
  const std::string& path() const { return path_; }
  // The meta page currently in force.
  Meta meta() const;
  // Releases the file and its lock. Also done by the destructor.
  void Close();

 private:
  friend class Tx;
  friend class Bucket;
  friend class Checker;
  DB() = default;
  Result<void> Init(uint32_t page_size);
  Result<void> LoadMeta();
  Result<void> LoadFreelist();
  Result<void> CommitTx(Tx& tx);
  Result<void> WriteMetaPage(const Meta& m);

  std::string path_;
  int fd_ = -1;
  bool read_only_ = false;
  uint32_t page_size_ = 0;
  std::shared_ptr<FileOps> ops_;
  std::mutex write_mu_;               // one write transaction at a time
  mutable std::mutex mu_;             // guards the fields below
  Meta meta_;
  std::shared_ptr<const Mapping> map_;
  uint64_t file_size_ = 0;
  std::map<TxID, int> open_readers_;
  Freelist freelist_;
  bool poisoned_ = false;             // a failed meta write could not be undone: reopen to go on
};

}  // namespace vexa::kvstore
