// Opening, locking and mapping the file; transactions and the commit protocol.
#include "internal/kvstore/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "internal/kvstore/check.h"
#include "internal/kvstore/node.h"

namespace vexa::kvstore {

using base::Fail;

// Each sentinel is a function-local static, built on first use. It is therefore ready even when
// another static initialiser asks for it, and each call returns a reference to the same object.
const Error& ErrTimeout() { static const Error e("timeout"); return e; }
const Error& ErrInvalid() { static const Error e("invalid database"); return e; }
const Error& ErrCorrupt() { static const Error e("database corrupted"); return e; }
const Error& ErrBucketNotFound() { static const Error e("bucket not found"); return e; }
const Error& ErrBucketExists() { static const Error e("bucket already exists"); return e; }
const Error& ErrIncompatible() { static const Error e("incompatible value"); return e; }
const Error& ErrTxNotWritable() { static const Error e("tx not writable"); return e; }
const Error& ErrKeyRequired() { static const Error e("key required"); return e; }
const Error& ErrKeyTooLarge() { static const Error e("key too large"); return e; }
const Error& ErrValueTooLarge() { static const Error e("value too large"); return e; }

namespace {

// Adds the detail to the text while wrapping the sentinel, so callers can still match the error
// against ErrInvalid.
Error Invalid(const std::string& what) { return Error::Wrap("invalid database: " + what, ErrInvalid()); }

// A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6000 & 5999 is
// not.
bool SanePageSize(uint32_t ps) { return ps >= kMinPageSize && ps <= kMaxPageSize && (ps & (ps - 1)) == 0; }

uint32_t SystemPageSize() {
  long ps = sysconf(_SC_PAGESIZE);
  return ps > 0 && SanePageSize(static_cast<uint32_t>(ps)) ? static_cast<uint32_t>(ps) : 4096;
}

// pread may deliver fewer bytes than asked, so the pointer, offset and remaining size advance
// together until the buffer is full. Reaching the end of the file first is an error, which means
// success always stands for a complete buffer.
Result<void> ReadAt(int fd, void* buf, size_t size, uint64_t off) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = pread(fd, p, size, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", errno));
    }
    if (n == 0) return Fail("read: unexpected end of file");
    p += n;
    size -= static_cast<size_t>(n);
    off += static_cast<uint64_t>(n);
  }
  return {};
}

Result<uint64_t> FileSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat", errno));
  return static_cast<uint64_t>(st.st_size);
}

// Takes the flock, retrying every 50 ms until the time waited exceeds the time-out minus 50 ms.
Result<void> Lock(int fd, bool exclusive, std::chrono::milliseconds timeout) {
  constexpr auto kRetry = std::chrono::milliseconds(50);
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    // LOCK_NB makes flock return at once when another holder is in the way, which leaves the
    // waiting and the time-out to this loop.
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(Error::FromErrno("lock", errno));
    // With a time-out of 0 the limit is -50 ms, which any elapsed time exceeds, so the first
    // refusal ends the wait. With 1000 ms the attempts stop once more than 950 ms have passed.
    if (std::chrono::steady_clock::now() - start > timeout - kRetry) return Fail(ErrTimeout());
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace

// Mapping is a read-only view of the file's first `valid` bytes (the file's size when it was mapped).
struct Mapping {
  const uint8_t* data = nullptr;
  // The mapped length, needed again by munmap. It can exceed `valid`, and bounds checks must use
  // `valid`, because touching mapped pages past the end of the file raises SIGBUS.
  size_t size = 0;
  uint64_t valid = 0;
  ~Mapping() {
    if (data != nullptr) munmap(const_cast<uint8_t*>(data), size);
  }
};

namespace {
Result<std::shared_ptr<const Mapping>> MapFile(int fd, uint64_t file_size, uint32_t ps) {
  auto m = std::make_shared<Mapping>();
  m->size = MapSize(file_size, ps);
  void* p = mmap(nullptr, m->size, PROT_READ, MAP_SHARED, fd, 0);
  // data is still null here, so the destructor of the abandoned Mapping unmaps nothing.
  if (p == MAP_FAILED) return Fail(Error::FromErrno("map", errno));
  m->data = static_cast<const uint8_t*>(p);
  m->valid = std::min<uint64_t>(file_size, m->size);
  return std::shared_ptr<const Mapping>(std::move(m));
}
}  // namespace

Error Corrupt(const std::string& what) { return Error::Wrap("database corrupted: " + what, ErrCorrupt()); }

// ---- Tx ----

Tx::Tx(DB* db, bool writable, const Meta& meta, std::shared_ptr<const Mapping> map)
    : db_(db), writable_(writable), meta_(meta), map_(std::move(map)) {
  // The Bucket constructor is private and open to Tx as a friend, which std::make_unique is not,
  // hence the plain new.
  root_.reset(new Bucket(this, nullptr, meta.root, meta.root_sequence, {}));
}

Tx::~Tx() = default;

Result<void> Tx::status() const {
  if (damage_) return Fail(*damage_);
  return {};
}

// Keeps the first damage only; later errors are often consequences of it.
void Tx::Record(const Error& e) {
  if (!damage_) damage_ = e;
}

// Checks a page's bounds and identity before handing out a view into the mapping. It consults the
// mapping alone, so buffers waiting in dirty_ are not visible through it.
Result<PageSpan> Tx::ReadPage(PageID id) const {
  const uint64_t ps = db_->page_size_;
  const uint64_t file_pages = map_->valid / ps;
  // Pages 0 and 1 are the meta pages and never valid targets. The id must lie below both the
  // transaction's high-water mark and the number of whole pages mapped.
  if (id < 2 || id >= meta_.high_water || id >= file_pages) {
    return Fail(Corrupt("page " + std::to_string(id) + " out of range"));
  }
  const uint8_t* p = map_->data + id * ps;
  PageSpan span;
  span.header = ReadHeader(p);
  if (span.header.id != id) return Fail(Corrupt("page " + std::to_string(id) + " carries another id"));
  const uint64_t n = uint64_t{span.header.overflow} + 1;
  // Comparing against what remains after id avoids an overflowing sum. For id 5 with overflow 2, n
  // is 3, which just fits a high-water mark of 8; with 4096-byte pages the span is then 12288
  // bytes.
  if (n > meta_.high_water - id || n > file_pages - id) {
    return Fail(Corrupt("page " + std::to_string(id) + " overflows the file"));
  }
  span.data = p;
  span.size = n * ps;
  return span;
}

// Hands out a zeroed buffer for a run of pages, which must number at least one. Free pages are
// preferred; otherwise the run starts at the high-water mark. With the mark at 4, asking for 2
// pages gives id 4, moves the mark to 6 and stores overflow 1. Nothing reaches the file until
// CommitTx writes dirty_.
uint8_t* Tx::Allocate(uint64_t pages, PageID* id) {
  if (auto got = freelist_.Allocate(pages)) {
    *id = *got;
  } else {
    *id = meta_.high_water;
    meta_.high_water += pages;
  }
  // std::map does not move its elements on insertion, so the returned pointer survives later
  // allocations of other ids.
  auto& buf = dirty_[*id];
  buf.assign(pages * db_->page_size_, 0);
  WriteHeader(buf.data(), PageHeader{*id, 0, 0, static_cast<uint32_t>(pages - 1)});
  return buf.data();
}

// Releases a page with its overflow pages. They go to the pending list under this transaction's
// own id rather than to the free list, because the committed state and older readers still use
// them.
Result<void> Tx::Free(PageID id) {
  auto p = ReadPage(id);
  if (!p) return Fail(p.error());
  auto& pending = freelist_.pending[meta_.txid];
  for (uint64_t i = 0; i <= p->header.overflow; i++) {
    // The set catches two tree references to one page, which would otherwise put it on the list
    // twice and let it be allocated to two owners.
    if (!freed_.insert(id + i).second) return Fail(Corrupt("page " + std::to_string(id + i) + " freed twice"));
    pending.push_back(id + i);
  }
  return {};
}

// ---- DB: opening ----

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, mode_t mode, const Options& options) {
  // Holding the handle in a unique_ptr from the start means every early return below runs the
  // destructor, which closes the descriptor and drops the lock.
  std::unique_ptr<DB> db(new DB());
  db->path_ = path;
  db->read_only_ = options.read_only;
  db->ops_ = options.file_ops ? options.file_ops : FileOps::System();
  int flags = (options.read_only ? O_RDONLY : (O_RDWR | O_CREAT)) | O_CLOEXEC;
  db->fd_ = open(path.c_str(), flags, mode);
  if (db->fd_ < 0) return Fail(Error::FromErrno("open " + path, errno));
  // The lock comes before the size is read, so two processes creating the same file cannot both
  // find it empty and initialise it.
  if (auto r = Lock(db->fd_, !options.read_only, options.lock_timeout); !r) return Fail(r.error());

  auto size = FileSize(db->fd_);
  if (!size) return Fail(size.error());
  if (*size == 0) {
    if (options.read_only) return Fail(Invalid("empty file"));
    uint32_t ps = options.page_size != 0 ? options.page_size : SystemPageSize();
    if (!SanePageSize(ps)) return Fail("invalid page size");
    if (auto r = db->Init(ps); !r) {
      // Leave the file empty rather than half written, so that a later open can start it afresh.
      if (ftruncate(db->fd_, 0) != 0) {
      }
      return Fail(r.error());
    }
    size = FileSize(db->fd_);
    if (!size) return Fail(size.error());
  }

  // The page size: from the first meta page when it is valid, else from the first valid meta page found
  // at 1 KiB times a power of two.
  uint8_t buf[kMetaOffsetEnd];
  bool read_any = false;
  std::optional<uint32_t> ps;
  if (*size >= kMetaOffsetEnd && ReadAt(db->fd_, buf, sizeof buf, 0)) {
    read_any = true;
    if (auto m = DecodeMeta(buf, sizeof buf); m && SanePageSize(m->page_size)) ps = m->page_size;
  }
  // The second meta page starts exactly one page into the file, so its offset depends on the
  // unknown page size. The probes run from 1 KiB (i = 0) to 16 MiB (i = 14) and stop at the end of
  // the file.
  for (int i = 0; !ps && i <= 14; i++) {
    uint64_t off = uint64_t{1024} << i;
    if (off + 1024 > *size) break;
    if (!ReadAt(db->fd_, buf, sizeof buf, off)) break;
    read_any = true;
    if (auto m = DecodeMeta(buf, sizeof buf); m && SanePageSize(m->page_size)) ps = m->page_size;
  }
  if (!ps) {
    if (!read_any) return Fail(Invalid("no meta page can be read"));
    // Something was readable but no usable page size turned up. The system's size lets LoadMeta
    // run and give the verdict.
    ps = SystemPageSize();
  }
  db->page_size_ = *ps;
  db->file_size_ = *size;

  auto map = MapFile(db->fd_, *size, *ps);
  if (!map) return Fail(map.error());
  db->map_ = *map;
  // The order matters: LoadMeta needs the mapping, and LoadFreelist needs the meta page chosen by
  // LoadMeta.
  if (auto r = db->LoadMeta(); !r) return Fail(r.error());
  if (auto r = db->LoadFreelist(); !r) return Fail(r.error());
  if (db->meta_.freelist == kNoFreelist && !db->read_only_) {
    if (auto r = db->Update([](Tx&) -> Result<void> { return {}; }); !r) return Fail(r.error());
  }
  return db;
}

// Lays out four pages: metas 0 and 1, an empty freelist at 2 and an empty root leaf at 3, so the
// high-water mark is 4. With 4096-byte pages that is 16384 bytes. The metas carry ids 0 and 1, so
// LoadMeta picks page 1 and the first commit, id 2, overwrites page 0.
Result<void> DB::Init(uint32_t ps) {
  std::vector<uint8_t> buf(size_t{4} * ps, 0);
  for (TxID t = 0; t < 2; t++) {
    Meta m;
    m.page_size = ps;
    m.root = 3;
    m.freelist = 2;
    m.high_water = 4;
    m.txid = t;
    EncodeMeta(m, buf.data() + t * ps);
  }
  WriteHeader(buf.data() + 2 * ps, PageHeader{2, kFreelistPage, 0, 0});
  WriteHeader(buf.data() + 3 * ps, PageHeader{3, kLeafPage, 0, 0});
  if (auto r = ops_->WriteAt(fd_, buf.data(), buf.size(), 0); !r) return r;
  return ops_->Flush(fd_);
}

// Selects the newest meta page that decodes and agrees with the page size, then checks its page
// references against the mapping. meta_ is assigned only after all checks pass.
Result<void> DB::LoadMeta() {
  const uint64_t ps = page_size_;
  std::optional<Meta> best;
  for (uint64_t i = 0; i < 2; i++) {
    if ((i + 1) * ps > map_->valid && i * ps + kMetaOffsetEnd > map_->valid) continue;
    size_t avail = static_cast<size_t>(std::min<uint64_t>(ps, map_->valid - i * ps));
    auto m = DecodeMeta(map_->data + i * ps, avail);
    if (!m || m->page_size != page_size_) continue;
    // The higher transaction id wins. If the latest commit left a torn page in one slot, that slot
    // fails to decode and the older one is used.
    if (!best || m->txid > best->txid) best = m;
  }
  if (!best) return Fail(Invalid("no valid meta page"));
  const Meta& m = *best;
  const uint64_t file_pages = map_->valid / ps;
  if (m.high_water < 3 || m.high_water > file_pages) return Fail(Invalid("high-water mark beyond the file"));
  if (m.root < 2 || m.root >= m.high_water) return Fail(Invalid("root page out of range"));
  if (m.freelist != kNoFreelist && (m.freelist < 2 || m.freelist >= m.high_water)) {
    return Fail(Invalid("freelist page out of range"));
  }
  meta_ = m;
  return {};
}

Result<void> DB::LoadFreelist() {
  // A temporary read transaction gives access to ReadPage and its checks.
  Tx tx(this, false, meta_, map_);
  std::vector<PageID> ids;
  if (meta_.freelist != kNoFreelist) {
    auto p = tx.ReadPage(meta_.freelist);
    if (!p) return Fail(p.error());
    if (p->header.flags != kFreelistPage) return Fail(Corrupt("freelist page has the wrong type"));
    auto got = DecodeFreelist(p->data, p->size);
    if (!got) return Fail(Corrupt("freelist count exceeds its pages"));
    ids = std::move(*got);
    // Sorting places equal ids side by side, so one comparison with the neighbour finds
    // duplicates.
    std::sort(ids.begin(), ids.end());
    for (size_t i = 0; i < ids.size(); i++) {
      if (ids[i] < 2 || ids[i] >= meta_.high_water) return Fail(Corrupt("free page out of range"));
      if (i > 0 && ids[i] == ids[i - 1]) return Fail(Corrupt("free page listed twice"));
    }
  } else {
    // No stored freelist: every page below the high-water mark that no tree reaches is free.
    Checker c(tx);
    if (auto r = c.Walk(); !r) return r;
    ids = c.Unreached();
  }
  // The stored list also holds pages that were pending when it was written. No reader exists while
  // the file is being opened, so all of them can start out as free.
  freelist_.free = std::move(ids);
  freelist_.pending.clear();
  return {};
}

DB::~DB() { Close(); }

void DB::Close() {
  // write_mu_ is taken before mu_, the same order as in Update, and waits for a running write
  // transaction to end. Read transactions keep their own reference to the mapping, so it is not
  // unmapped under them.
  std::lock_guard<std::mutex> w(write_mu_);
  std::lock_guard<std::mutex> l(mu_);
  map_.reset();
  if (fd_ >= 0) {
    close(fd_);  // also releases the flock
    fd_ = -1;
  }
}

Meta DB::meta() const {
  std::lock_guard<std::mutex> l(mu_);
  return meta_;
}

// ---- Transactions ----

Result<void> DB::View(const std::function<Result<void>(Tx&)>& fn) {
  Meta m;
  std::shared_ptr<const Mapping> map;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (fd_ < 0) return Fail("database not open");
    m = meta_;
    map = map_;
    // Registering under the same lock that copies the meta leaves no gap in which a writer could
    // release pages this snapshot still needs.
    open_readers_[m.txid]++;
  }
  Result<void> r;
  {
    Tx tx(this, false, m, map);
    r = fn(tx);
    // An error from fn takes precedence; damage recorded by accessors shows only when fn itself
    // succeeded.
    if (r) r = tx.status();
  }
  std::lock_guard<std::mutex> l(mu_);
  if (--open_readers_[m.txid] == 0) open_readers_.erase(m.txid);
  return r;
}

Result<void> DB::Update(const std::function<Result<void>(Tx&)>& fn) {
  std::lock_guard<std::mutex> w(write_mu_);
  Meta m;
  std::shared_ptr<const Mapping> map;
  Freelist fl;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (fd_ < 0) return Fail("database not open");
    if (read_only_) return Fail(ErrTxNotWritable());
    if (poisoned_) return Fail("database needs reopening after a failed commit");
    // Pages freed by a transaction are reused once every reader began at or after it.
    TxID below = open_readers_.empty() ? ~TxID{0} : open_readers_.begin()->first + 1;
    freelist_.Release(below);
    m = meta_;
    map = map_;
    // The transaction works on a copy, so dropping it after a failure leaves the handle's freelist
    // as it was.
    fl = freelist_;
  }
  // The new id also labels the pages this transaction frees and selects the meta slot it will
  // overwrite.
  m.txid++;
  Tx tx(this, true, m, map);
  tx.freelist_ = std::move(fl);
  if (auto r = fn(tx); !r) return r;
  if (auto r = tx.status(); !r) return r;
  return CommitTx(tx);
}

Result<void> DB::WriteMetaPage(const Meta& m) {
  std::vector<uint8_t> page(page_size_, 0);
  EncodeMeta(m, page.data());
  // Even ids go to page 0 and odd ids to page 1, so a commit never overwrites the meta page of the
  // one before it.
  return ops_->WriteAt(fd_, page.data(), page.size(), (m.txid % 2) * page_size_);
}

// Carries a finished transaction to the file: tree changes first, then the freelist, file growth,
// data pages and finally the meta page. The handle's meta, freelist and mapping change only after
// the last flush, so an earlier return leaves the previous state in force.
Result<void> DB::CommitTx(Tx& tx) {
  Bucket& root = *tx.root_;
  if (auto r = root.Rebalance(); !r) return r;
  if (auto r = root.Spill(); !r) return r;
  if (auto r = tx.status(); !r) return r;
  Meta& m = tx.meta_;
  // The root's page id is taken after Spill, since spilling can move the root to a new page.
  m.root = root.root_;
  m.root_sequence = root.sequence_;

  // The freelist page lists every free page and every page still pending release, including those this
  // transaction freed (the previous freelist page among them); its own pages are allocated anew.
  if (m.freelist != kNoFreelist) {
    if (auto r = tx.Free(m.freelist); !r) return r;
  }
  // The division plus one always gives enough room: 100 bytes need one page, and exactly 4096
  // bytes on 4096-byte pages get two. The size is taken after the old freelist page was freed, so
  // its entries are counted.
  const uint64_t fl_pages = tx.freelist_.EncodedSize() / page_size_ + 1;
  PageID fl_id = 0;
  uint8_t* fl_buf = tx.Allocate(fl_pages, &fl_id);
  // Collected after Allocate, so the pages that hold the list are not themselves listed as free.
  std::vector<PageID> all = tx.freelist_.All();
  if (std::adjacent_find(all.begin(), all.end()) != all.end()) return Fail(Corrupt("a page is free twice"));
  EncodeFreelist(all, fl_buf);
  m.freelist = fl_id;

  const uint64_t ps = page_size_;
  // Dividing the limit keeps the multiplication on the next line from overflowing.
  if (m.high_water + 1 > kMaxMapSize / ps) return Fail("database too large");
  const uint64_t needed = (m.high_water + 1) * ps;
  uint64_t file_size = file_size_;
  std::shared_ptr<const Mapping> new_map;
  if (needed > file_size) {
    uint64_t map_size = MapSize(needed, page_size_);
    uint64_t target = map_size <= kAllocStep ? map_size : needed + kAllocStep;
    auto ext = ops_->Extend(fd_, target);
    if (ext) ext = ops_->Flush(fd_);
    if (!ext) {
      // A failed extension may still have changed the length, so the real size is read back for
      // the next commit.
      if (auto s = FileSize(fd_)) {
        std::lock_guard<std::mutex> l(mu_);
        file_size_ = *s;
      }
      return ext;
    }
    file_size = target;
  }
  // Besides growth in this commit, this covers an earlier one that extended the file but failed
  // before its new mapping was installed.
  if (tx.map_->valid < file_size) {
    // Mapping comes before any page is written. A failure here can still abandon the transaction,
    // whereas after the meta write it would be committed but unreadable through this handle.
    auto mapped = MapFile(fd_, file_size, page_size_);
    if (!mapped) return Fail(mapped.error());
    new_map = *mapped;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // Recorded even though the commit may yet fail, because the file has already grown.
    file_size_ = file_size;
  }

  // Data pages in ascending order, then one flush.
  for (auto& [id, buf] : tx.dirty_) {
    if (auto r = ops_->WriteAt(fd_, buf.data(), buf.size(), id * ps); !r) return r;
  }
  // Without this flush the meta page could reach the disk before the pages it points to, and a
  // crash would leave a valid meta page over missing data.
  if (auto r = ops_->Flush(fd_); !r) return r;

  // The meta page makes the transaction visible. Should its write or flush fail, the slot still holds
  // the meta page of two transactions back (the current one is in the other slot), so its old bytes are
  // put back; if even that fails the handle refuses further commits.
  const uint64_t slot = (m.txid % 2) * ps;
  std::vector<uint8_t> old(ps);
  if (auto r = ReadAt(fd_, old.data(), old.size(), slot); !r) return r;
  auto wrote = WriteMetaPage(m);
  if (wrote) wrote = ops_->Flush(fd_);
  if (!wrote) {
    auto restored = ops_->WriteAt(fd_, old.data(), old.size(), slot);
    if (restored) restored = ops_->Flush(fd_);
    if (!restored) {
      std::lock_guard<std::mutex> l(mu_);
      poisoned_ = true;
    }
    // Returns the original failure, whether or not the old bytes could be restored.
    return wrote;
  }

  // Meta, freelist and mapping switch under one lock, so a new reader never pairs the new meta
  // with a mapping too short for it. Older readers keep the previous mapping alive through their
  // shared_ptr.
  std::lock_guard<std::mutex> l(mu_);
  meta_ = m;
  freelist_ = std::move(tx.freelist_);
  if (new_map) map_ = std::move(new_map);
  return {};
}

Result<void> DB::Check() {
  // Running inside View pins one committed state, so commits made meanwhile do not disturb the
  // walk.
  return View([](Tx& tx) -> Result<void> {
    Checker c(tx);
    if (auto r = c.Walk(); !r) return r;
    return c.CheckFreelist();
  });
}

}  // namespace vexa::kvstore
