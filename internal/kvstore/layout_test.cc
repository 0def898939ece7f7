// Byte-level checks of the file layout: files built here byte by byte are read, and the bytes of files
// the store writes are checked field by field.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "internal/kvstore/db.h"
#include "internal/kvstore/page.h"
#include "internal/kvstore/test_util.h"

namespace vexa::kvstore {
namespace {

using testutil::Contents;
using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::WriteFile;

// Independent little-endian readers and FNV-1a, so that the checks do not lean on the store's codecs.
uint64_t LE(const std::vector<uint8_t>& b, size_t off, int width) {
  uint64_t v = 0;
  // Goes from the highest byte down, so each step shifts the earlier ones up: the bytes 00 10 give
  // 0x10, then 0x1000 = 4096.
  for (int i = width - 1; i >= 0; i--) v = (v << 8) | b[off + static_cast<size_t>(i)];
  return v;
}
// Stores the low width bytes of v, lowest first, and drops the rest: 0x1234 at width 2 becomes 34
// 12.
void SetLE(std::vector<uint8_t>& b, size_t off, int width, uint64_t v) {
  for (int i = 0; i < width; i++) b[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t Fnv(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Builds a file in the layout, page by page.
class FileBuilder {
 public:
  // Starts as all zeros, so padding and pages that are never filled in compare equal to zero bytes
  // in a whole-file check.
  FileBuilder(uint32_t ps, size_t pages) : ps_(ps), bytes_(ps * pages, 0) {}
  size_t Off(uint64_t page) const { return page * ps_; }
  // The 16 bytes that start a page: id (8), flags (2), element count (2) and the number of
  // overflow pages that follow it (4).
  void Header(uint64_t page, uint16_t flags, uint16_t count, uint32_t overflow) {
    SetLE(bytes_, Off(page), 8, page);
    SetLE(bytes_, Off(page) + 8, 2, flags);
    SetLE(bytes_, Off(page) + 10, 2, count);
    SetLE(bytes_, Off(page) + 12, 4, overflow);
  }
  // Fills a meta page: the common header, then fields from byte 16 to byte 71, then the checksum
  // over them. Reseal has to come last, since a field changed after it would make the page
  // invalid.
  void Meta(uint64_t page, uint64_t root, uint64_t freelist, uint64_t hwm, uint64_t txid) {
    Header(page, 0x04, 0, 0);
    size_t o = Off(page);
    SetLE(bytes_, o + 16, 4, 0xED0CDAED);
    SetLE(bytes_, o + 20, 4, 2);
    SetLE(bytes_, o + 24, 4, ps_);
    SetLE(bytes_, o + 28, 4, 0);
    SetLE(bytes_, o + 32, 8, root);
    SetLE(bytes_, o + 40, 8, 0);
    SetLE(bytes_, o + 48, 8, freelist);
    SetLE(bytes_, o + 56, 8, hwm);
    SetLE(bytes_, o + 64, 8, txid);
    Reseal(page);
  }
  // The checksum at byte 72 covers the 56 bytes from 16 to 71. The page header lies outside it, so
  // a changed page id does not break the seal.
  void Reseal(uint64_t page) { SetLE(bytes_, Off(page) + 72, 8, Fnv(&bytes_[Off(page) + 16], 56)); }
  // flags is 1 for a nested bucket, whose value is then a bucket header, and 0 for a plain key and
  // value.
  struct LeafEl {
    uint32_t flags;
    std::string key, value;
  };
  // Writes leaf elements at byte offset base (a page start or an inline page inside a value).
  static std::vector<uint8_t> LeafBody(const std::vector<LeafEl>& els) {
    // The element table comes first and the key and value bytes are appended behind it in order.
    // The page id stays 0, as an inline page has it; Leaf fills it in for a real page.
    std::vector<uint8_t> out(16 + 16 * els.size(), 0);
    SetLE(out, 8, 2, 0x02);
    SetLE(out, 10, 2, els.size());
    for (size_t i = 0; i < els.size(); i++) {
      size_t e = 16 + 16 * i;
      SetLE(out, e, 4, els[i].flags);
      // Offsets count from the element itself, not from the page, and are taken before the key is
      // appended. With two elements the table ends at 48, so the first element, at 16, gets 32.
      SetLE(out, e + 4, 4, out.size() - e);
      SetLE(out, e + 8, 4, els[i].key.size());
      SetLE(out, e + 12, 4, els[i].value.size());
      out.insert(out.end(), els[i].key.begin(), els[i].key.end());
      out.insert(out.end(), els[i].value.begin(), els[i].value.end());
    }
    return out;
  }
  // Copies the body without a bounds check, so the caller must leave room. A body longer than a
  // page runs on into the pages behind it, and overflow must give their number.
  void Leaf(uint64_t page, const std::vector<LeafEl>& els, uint32_t overflow = 0) {
    auto body = LeafBody(els);
    std::memcpy(&bytes_[Off(page)], body.data(), body.size());
    SetLE(bytes_, Off(page), 8, page);
    SetLE(bytes_, Off(page) + 12, 4, overflow);
  }
  // Branch elements are laid out differently from leaf ones: key offset (4), key size (4), child
  // page (8). The offset again counts from the element: with two 20-byte keys the first gets 48 -
  // 16 = 32 and the second 68 - 32 = 36.
  void Branch(uint64_t page, const std::vector<std::pair<std::string, uint64_t>>& els) {
    Header(page, 0x01, static_cast<uint16_t>(els.size()), 0);
    size_t data = Off(page) + 16 + 16 * els.size();
    for (size_t i = 0; i < els.size(); i++) {
      size_t e = Off(page) + 16 + 16 * i;
      SetLE(bytes_, e, 4, data - e);
      SetLE(bytes_, e + 4, 4, els[i].first.size());
      SetLE(bytes_, e + 8, 8, els[i].second);
      std::memcpy(&bytes_[data], els[i].first.data(), els[i].first.size());
      data += els[i].first.size();
    }
  }
  // In the long form the header count is 0xFFFF and the real count takes the first 8-byte slot,
  // which moves the ids back by one slot.
  void Freelist(uint64_t page, const std::vector<uint64_t>& ids, bool long_form = false) {
    Header(page, 0x10, long_form ? 0xFFFF : static_cast<uint16_t>(ids.size()), 0);
    size_t at = Off(page) + 16;
    if (long_form) {
      SetLE(bytes_, at, 8, ids.size());
      at += 8;
    }
    for (uint64_t id : ids) {
      SetLE(bytes_, at, 8, id);
      at += 8;
    }
  }
  // Hands out the buffer itself, so the damage cases can overwrite fields or cut the file short.
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  uint32_t ps_;
  std::vector<uint8_t> bytes_;
};

std::string Key(int i) {
  char buf[24];
  snprintf(buf, sizeof buf, "%020d", i);
  return buf;
}

// The pattern repeats every 23 bytes, which does not divide 4096, so text read from the wrong page
// or offset does not match.
std::string Big(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('A' + i % 23);
  return s;
}

// The agent's queue file as another writer would leave it: "meta" inline with one record, "pending" with
// its own two-level tree, one record spanning an overflow page, one free page, and slack after the
// high-water mark.
FileBuilder QueueFixture(bool long_freelist = false) {
  // Pages 0 and 1 are the metas, 2 the freelist, 3 the top-level leaf, 4 the branch of "pending"
  // with leaves 5 and 7, and 8 the overflow of 7. Page 6 is free, the high-water mark is 9, and
  // pages 9 to 11 are slack.
  const uint32_t ps = 4096;
  FileBuilder f(ps, 12);
  f.Meta(0, 3, 2, 9, 4);
  // Both metas name the same tree; page 1 has the higher transaction number and is the current
  // one.
  f.Meta(1, 3, 2, 9, 5);
  f.Freelist(2, {6}, long_freelist);
  auto chain = FileBuilder::LeafBody({{0, "chain", R"({"sequence":3,"last_hash":"sha256:ab"})"}});
  // The 16-byte bucket header holds the root page and the sequence. A root of 0 means that the
  // bucket's leaf page follows inline in the same value.
  std::string meta_value(16, '\0');
  meta_value.append(chain.begin(), chain.end());
  std::string pending_value(16, '\0');
  pending_value[0] = 4;  // root page 4
  f.Leaf(3, {{1, "meta", meta_value}, {1, "pending", pending_value}});
  f.Branch(4, {{Key(1), 5}, {Key(3), 7}});
  f.Leaf(5, {{0, Key(1), "first"}, {0, Key(2), "second"}});
  // Header, element, key and value take 16 + 16 + 20 + 5000 = 5052 bytes, so the leaf needs one
  // overflow page.
  f.Leaf(7, {{0, Key(3), Big(5000)}}, 1);
  return f;
}

void ExpectQueueFixtureContents(DB& db) {
  ASSERT_TRUE(db.View([](Tx& tx) -> Result<void> {
    Bucket* meta = tx.GetBucket("meta");
    Bucket* pending = tx.GetBucket("pending");
    EXPECT_NE(meta, nullptr);
    EXPECT_NE(pending, nullptr);
    // EXPECT does not stop the function, so this keeps the null pointers from being used below.
    if (meta == nullptr || pending == nullptr) return {};
    EXPECT_EQ(*meta->Get("chain"), R"({"sequence":3,"last_hash":"sha256:ab"})");
    auto got = Contents(pending);
    std::map<std::string, std::string> want{{Key(1), "first"}, {Key(2), "second"}, {Key(3), Big(5000)}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(pending->KeyCount(), 3u);
    EXPECT_TRUE(meta->Stats().inline_bucket);
    return {};
  }));
}

TEST(LayoutTest, NewFileIsFourPagesWithMetaTransactions0And1) {
  for (uint32_t ps : {4096u, 16384u}) {
    ScratchDir dir;
    std::string path = dir.Path("new.db");
    {
      auto db = DB::Open(path, 0600, testutil::Opts(ps));
      ASSERT_TRUE(db.has_value());
    }
    auto b = ReadFile(path);
    ASSERT_EQ(b.size(), 4u * ps);
    // Comparing the whole file with a built one checks the unused bytes too: a new file must hold
    // zeros wherever no field is written.
    FileBuilder want(ps, 4);
    want.Meta(0, 3, 2, 4, 0);
    want.Meta(1, 3, 2, 4, 1);
    want.Header(2, 0x10, 0, 0);
    want.Header(3, 0x02, 0, 0);
    EXPECT_EQ(b, want.bytes()) << ps;
  }
}

TEST(LayoutTest, CommitsAlternateMetaPagesAndWriteBucketsInLayout) {
  ScratchDir dir;
  std::string path = dir.Path("q.db");
  auto db = DB::Open(path, 0600, testutil::Opts(4096));
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->Update([](Tx& tx) -> Result<void> { return tx.CreateBucket("meta").has_value() ? Result<void>() : base::Fail("x"); }));
  auto b = ReadFile(path);
  // Byte 64 of a meta page is the transaction number. Transaction 2 went to page 0, so page 1
  // still holds 1, the state before the commit.
  EXPECT_EQ(LE(b, 64, 8), 2u);
  EXPECT_EQ(LE(b, 4096 + 64, 8), 1u);
  // The top-level root holds "meta" as a new, empty inline bucket: 16 bytes of header and an empty leaf
  // page header.
  uint64_t root = LE(b, 32, 8);
  // Byte 32 of the current meta page names the root page. The offsets below follow from it: the
  // header ends at 16, the single element at 32, and "meta" and its value come after.
  size_t page = root * 4096;
  EXPECT_EQ(LE(b, page, 8), root);
  EXPECT_EQ(LE(b, page + 8, 2), 0x02u);
  EXPECT_EQ(LE(b, page + 10, 2), 1u);
  EXPECT_EQ(LE(b, page + 16, 4), 1u);        // bucket flag
  EXPECT_EQ(LE(b, page + 20, 4), 16u);       // key right after the one element
  EXPECT_EQ(LE(b, page + 24, 4), 4u);        // key size
  EXPECT_EQ(LE(b, page + 28, 4), 32u);       // value size
  std::vector<uint8_t> value(b.begin() + static_cast<ptrdiff_t>(page + 36), b.begin() + static_cast<ptrdiff_t>(page + 68));
  std::vector<uint8_t> want_value(32, 0);
  // Byte 24 is the flags field of the inline page, 8 bytes into the page header that starts at 16.
  // Everything else is zero: no root page, sequence 0, no elements.
  want_value[24] = 0x02;
  EXPECT_EQ(std::string(b.begin() + static_cast<ptrdiff_t>(page + 32), b.begin() + static_cast<ptrdiff_t>(page + 36)), "meta");
  EXPECT_EQ(value, want_value);
  // The freelist lists the pages the commit replaced: the old root and the old freelist page.
  uint64_t fl = LE(b, 48, 8);
  EXPECT_EQ(LE(b, fl * 4096 + 8, 2), 0x10u);
  EXPECT_EQ(LE(b, fl * 4096 + 10, 2), 2u);
  EXPECT_EQ(LE(b, fl * 4096 + 16, 8), 2u);
  EXPECT_EQ(LE(b, fl * 4096 + 24, 8), 3u);
  EXPECT_EQ(LE(b, 56, 8), 6u);                // high-water mark: pages 4 and 5 were added
  EXPECT_EQ(b.size(), 32768u);                // grown to the first mapping size

  // An empty transaction still commits, into the other slot.
  ASSERT_TRUE((*db)->Update([](Tx&) -> Result<void> { return {}; }));
  b = ReadFile(path);
  EXPECT_EQ(LE(b, 64, 8), 2u);
  EXPECT_EQ(LE(b, 4096 + 64, 8), 3u);
  EXPECT_EQ(LE(b, 4096, 8), 1u);
  ASSERT_TRUE((*db)->Check());
}

// Runs once with each freelist form, since a reader has to accept the long one even for a single
// id.
TEST(LayoutTest, ReadsAHandBuiltQueueFileAndWritesOnIt) {
  for (bool long_form : {false, true}) {
    ScratchDir dir;
    std::string path = dir.Path("fixture.db");
    WriteFile(path, QueueFixture(long_form).bytes());
    // No page size is given, so it has to come from the file.
    auto db = DB::Open(path, 0600, {});
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_EQ((*db)->page_size(), 4096u);
    EXPECT_EQ((*db)->meta().txid, 5u);
    ASSERT_TRUE((*db)->Check()) << (*db)->Check().error().message();
    ExpectQueueFixtureContents(**db);
    // The free page 6 is reused; the file holds the layout after the change.
    ASSERT_TRUE((*db)->Update([](Tx& tx) -> Result<void> {
      // Key(1) is the first key of leaf 5 and of the branch, and Key(4) belongs in leaf 7, which
      // has the overflow page, so both leaves change in one commit.
      if (auto r = tx.GetBucket("pending")->Delete(Key(1)); !r) return r;
      return tx.GetBucket("pending")->Put(Key(4), "fourth");
    }));
    ASSERT_TRUE((*db)->Check()) << (*db)->Check().error().message();
    auto b = ReadFile(path);
    EXPECT_EQ(LE(b, 64, 8), 6u);  // transaction 6 went to page 0
    EXPECT_EQ(LE(b, 4096 + 64, 8), 5u);
    // The handle has to be closed before the next line, because Open runs before the assignment
    // that would replace it.
    db->reset();
    db = DB::Open(path, 0600, {});
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->View([](Tx& tx) -> Result<void> {
      auto got = Contents(tx.GetBucket("pending"));
      EXPECT_EQ(got.size(), 3u);
      EXPECT_EQ(got.count(Key(1)), 0u);
      EXPECT_EQ(got[Key(4)], "fourth");
      return {};
    }));
  }
}

// Elements of 16 + 20 + 200 bytes: a node splits after the first index i >= 2 whose running size
// 16 + 236 * (i + 1) exceeds half a page, i.e. into 8 elements, and the rest again, until what is left
// has at most 4 elements or fits a page (16 elements: 3792 bytes).
TEST(LayoutTest, NodesSplitByTheFillRule) {
  // With 40 records, index 7 brings the size to 1904 bytes and index 8 to 2140, past 2048, so the
  // first node takes 8. That leaves 32, then 24, then 16 records, which fit one page and stay
  // together.
  ScratchDir dir;
  std::string path = dir.Path("split.db");
  auto db = DB::Open(path, 0600, testutil::Opts(4096));
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->Update([](Tx& tx) -> Result<void> {
    auto b = tx.CreateBucket("pending");
    for (int i = 1; i <= 40; i++) {
      if (auto r = (*b)->Put(Key(i), std::string(200, 'v')); !r) return r;
    }
    return {};
  }));
  auto b = ReadFile(path);
  uint64_t top = LE(b, 32, 8);  // transaction 2 is in page 0
  // The top-level leaf holds "pending" with a 16-byte value naming its root.
  ASSERT_EQ(LE(b, top * 4096 + 28, 4), 16u);
  // The value starts after the page header (16), the one element (16) and the 7 bytes of
  // "pending"; its first 8 bytes are the root page.
  uint64_t root = LE(b, top * 4096 + 16 + 16 + 7, 8);
  ASSERT_EQ(LE(b, root * 4096 + 8, 2), 0x01u);  // a branch
  ASSERT_EQ(LE(b, root * 4096 + 10, 2), 4u);
  std::vector<uint64_t> counts;
  for (size_t i = 0; i < 4; i++) {
    size_t e = root * 4096 + 16 + 16 * i;
    uint64_t child = LE(b, e + 8, 8);
    counts.push_back(LE(b, child * 4096 + 10, 2));
    // The branch key is the child's first key.
    std::string key(b.begin() + static_cast<ptrdiff_t>(e + LE(b, e, 4)),
                    b.begin() + static_cast<ptrdiff_t>(e + LE(b, e, 4) + LE(b, e + 4, 4)));
    // In a leaf element the key offset sits at 4 and the key size at 8, after the flags; in a
    // branch element they sit at 0 and 4.
    size_t c0 = child * 4096 + 16;
    std::string first(b.begin() + static_cast<ptrdiff_t>(c0 + LE(b, c0 + 4, 4)),
                      b.begin() + static_cast<ptrdiff_t>(c0 + LE(b, c0 + 4, 4) + LE(b, c0 + 8, 4)));
    EXPECT_EQ(key, first);
  }
  EXPECT_EQ(counts, (std::vector<uint64_t>{8, 8, 8, 16}));
}

// A nested bucket stays inline while 16 + the sum of (16 + key + value) is at most a quarter page.
TEST(LayoutTest, InlineBucketThresholdScalesWithThePageSize) {
  for (uint32_t ps : {4096u, 16384u}) {
    for (size_t extra : {0u, 1u}) {
      ScratchDir dir;
      std::string path = dir.Path("inline.db");
      // For 4096-byte pages this gives 987 bytes, and 16 + 16 + 5 + 987 = 1024 is exactly a
      // quarter page, still inline. One byte more gives the bucket a page of its own.
      const size_t value = ps / 4 - 16 - 16 - 5 + extra;  // key "chain"
      {
        auto db = DB::Open(path, 0600, testutil::Opts(ps));
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE((*db)->Update([&](Tx& tx) -> Result<void> {
          return (*tx.CreateBucket("meta"))->Put("chain", std::string(value, 'c'));
        }));
      }
      // Reopened so that the answer comes from the stored form and not from what the writing
      // transaction held in memory.
      auto db = DB::Open(path, 0600, {});
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE((*db)->View([&](Tx& tx) -> Result<void> {
        EXPECT_EQ(tx.GetBucket("meta")->Stats().inline_bucket, extra == 0) << ps;
        return {};
      }));
    }
  }
}

TEST(LayoutTest, FreelistCountForms) {
  // Room for the header, the separate count slot and 65535 ids, the smallest list that needs the
  // long form.
  std::vector<uint8_t> page(16 + 8 * 65536, 0);
  std::vector<PageID> ids(65534);
  for (size_t i = 0; i < ids.size(); i++) ids[i] = i + 2;
  EncodeFreelist(ids, page.data());
  EXPECT_EQ(LE(page, 10, 2), 65534u);
  EXPECT_EQ(LE(page, 16, 8), 2u);
  EXPECT_EQ(DecodeFreelist(page.data(), page.size())->size(), 65534u);
  // 65534 is the largest count that fits the header, as 0xFFFF marks the long form. This id brings
  // the list to 65535 and keeps it ascending, since the last one was 65535.
  ids.push_back(65536);
  EncodeFreelist(ids, page.data());
  EXPECT_EQ(LE(page, 10, 2), 0xFFFFu);
  EXPECT_EQ(LE(page, 16, 8), 65535u);
  EXPECT_EQ(LE(page, 24, 8), 2u);
  EXPECT_EQ(*DecodeFreelist(page.data(), page.size()), ids);
  // A count larger than the page can hold is refused.
  EXPECT_FALSE(DecodeFreelist(page.data(), 16 + 8 * 100).has_value());
}

TEST(LayoutTest, LargeFreelistIsWrittenInTheLongForm) {
  ScratchDir dir;
  std::string path = dir.Path("big.db");
  Options o = testutil::Opts(1024);
  o.file_ops = std::make_shared<testutil::NoFlushOps>();
  auto db = DB::Open(path, 0600, o);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->Update([](Tx& tx) -> Result<void> {
    auto b = tx.CreateBucket("b");
    // The value spans more than 66000 pages of 1024 bytes. Deleting it frees them all in one
    // commit, well past the 65534 ids that the short form can count.
    return (*b)->Put("big", std::string(66000 * 1024, 'z'));
  }));
  ASSERT_TRUE((*db)->Update([](Tx& tx) -> Result<void> { return tx.GetBucket("b")->Delete("big"); }));
  ASSERT_TRUE((*db)->Check()) << (*db)->Check().error().message();
  Meta m = (*db)->meta();
  auto b = ReadFile(path);
  size_t fl = m.freelist * 1024;
  EXPECT_EQ(LE(b, fl + 10, 2), 0xFFFFu);
  EXPECT_GT(LE(b, fl + 16, 8), 66000u);
  // The page run must hold the header, the count slot and the ids. With 66010 ids that is 16 + 8 *
  // 66011 = 528104 bytes, which takes 516 pages, so the overflow field is 515.
  EXPECT_EQ(LE(b, fl + 12, 4) + 1, (16 + 8 * (LE(b, fl + 16, 8) + 1)) / 1024 + 1 - 0);
}

TEST(LayoutTest, CorruptCurrentMetaFallsBackToThePreviousState) {
  for (uint32_t ps : {4096u, 16384u}) {
    // Byte 0 is in the page id, 17, 40 and 64 are in fields under the checksum, and 75 is in the
    // checksum itself.
    for (size_t byte : {0u, 17u, 40u, 64u, 75u}) {
      ScratchDir dir;
      std::string path = dir.Path("m.db");
      {
        auto db = DB::Open(path, 0600, testutil::Opts(ps));
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE((*db)->Update([](Tx& tx) -> Result<void> { return (*tx.CreateBucket("b"))->Put("k", "old"); }));
        ASSERT_TRUE((*db)->Update([](Tx& tx) -> Result<void> { return tx.GetBucket("b")->Put("k", "new"); }));
        // A new file ends at transaction 1, so the two updates are 2 and 3.
        ASSERT_EQ((*db)->meta().txid, 3u);
      }
      auto b = ReadFile(path);
      // XOR with a non-zero value changes the byte whatever it held before.
      b[ps + byte] ^= 0x5a;  // the current meta page is page 1 (transaction 3)
      WriteFile(path, b);
      auto db = DB::Open(path, 0600, {});
      if (byte == 0) {
        // The page id is outside the checksum: the page stays valid.
        ASSERT_TRUE(db.has_value());
        EXPECT_EQ((*db)->meta().txid, 3u);
        continue;
      }
      ASSERT_TRUE(db.has_value()) << db.error().message();
      EXPECT_EQ((*db)->page_size(), ps);
      EXPECT_EQ((*db)->meta().txid, 2u);
      ASSERT_TRUE((*db)->View([](Tx& tx) -> Result<void> {
        // Falling back works only if transaction 3 left the pages of transaction 2 in place, so
        // this also tests that a commit does not overwrite the state before it.
        EXPECT_EQ(*tx.GetBucket("b")->Get("k"), "old");
        return {};
      }));
      ASSERT_TRUE((*db)->Check());
    }
  }
}

TEST(LayoutTest, PageSizeIsFoundFromTheSecondMetaPage) {
  for (uint32_t ps : {4096u, 16384u}) {
    ScratchDir dir;
    std::string path = dir.Path("p.db");
    {
      auto db = DB::Open(path, 0600, testutil::Opts(ps));
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE((*db)->Update([](Tx& tx) -> Result<void> { return (*tx.CreateBucket("b"))->Put("k", "v"); }));
    }
    auto b = ReadFile(path);
    // 80 bytes cover the page header, the fields and the checksum, so page 0 gives no hint of the
    // page size and the second meta page has to be found without it.
    std::memset(&b[0], 0xEE, 80);  // a torn first meta page
    WriteFile(path, b);
    auto db = DB::Open(path, 0600, {});
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_EQ((*db)->page_size(), ps);
    // Transaction 2 was in the destroyed page 0, so the file goes back to transaction 1, before
    // the bucket existed.
    EXPECT_EQ((*db)->meta().txid, 1u);
  }
}

TEST(LayoutTest, MissingFreelistIsRebuiltAndStored) {
  ScratchDir dir;
  std::string path = dir.Path("nofl.db");
  FileBuilder f = QueueFixture();
  // A freelist page of all ones means that none is stored. Only the current meta says so; page 0
  // still names page 2 but is older.
  f.Meta(1, 3, ~uint64_t{0}, 9, 5);
  WriteFile(path, f.bytes());
  Options ro;
  ro.read_only = true;
  {
    auto db = DB::Open(path, 0600, ro);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_EQ((*db)->meta().txid, 5u);
    ExpectQueueFixtureContents(**db);
  }
  // A read-only open has to work without a stored freelist and must not write one.
  EXPECT_EQ(ReadFile(path), f.bytes());
  auto db = DB::Open(path, 0600, {});
  ASSERT_TRUE(db.has_value()) << db.error().message();
  Meta m = (*db)->meta();
  // Opening for writing commits once by itself, as transaction 6, to store the rebuilt freelist.
  EXPECT_EQ(m.txid, 6u);
  EXPECT_NE(m.freelist, ~uint64_t{0});
  ASSERT_TRUE((*db)->Check()) << (*db)->Check().error().message();
  ExpectQueueFixtureContents(**db);
}

// Damaged files: refused at opening and left unchanged, or read within bounds with an error.
TEST(LayoutTest, DamagedFilesAreRefusedOrReadWithinBounds) {
  // open_fails splits the cases: damage found while opening, and damage deeper in the tree that
  // shows up only when its pages are read.
  struct Case {
    const char* name;
    std::function<void(FileBuilder&)> damage;
    bool open_fails;
  };
  // The first case edits a field under the checksum without resealing, so both metas become
  // invalid. "root past the end" goes through Meta and keeps a valid checksum, so it is the range
  // of the root that is refused, even though page 0 is intact. The later cases patch single
  // fields: 5 * 4096 + 20 is the key offset of the first element in leaf 5, and 3 * 4096 + 44 the
  // value size of "pending", cut to 3 bytes where a bucket header needs 16.
  std::vector<Case> cases = {
      {"both metas bad", [](FileBuilder& f) { f.bytes()[20] = 9; f.bytes()[4096 + 20] = 9; }, true},
      {"short file", [](FileBuilder& f) { f.bytes().resize(500); }, true},
      {"truncated below high-water", [](FileBuilder& f) { f.bytes().resize(4096 * 6); }, true},
      {"root past the end", [](FileBuilder& f) { f.Meta(1, 50, 2, 9, 5); }, true},
      {"freelist id out of range", [](FileBuilder& f) { f.Freelist(2, {900}); }, true},
      {"freelist absurd count", [](FileBuilder& f) { f.Freelist(2, {6}, true); SetLE(f.bytes(), 2 * 4096 + 16, 8, 1ull << 60); }, true},
      {"branch loops to itself", [](FileBuilder& f) { f.Branch(4, {{Key(1), 4}, {Key(3), 7}}); }, false},
      {"child past high-water", [](FileBuilder& f) { f.Branch(4, {{Key(1), 5}, {Key(3), 1ull << 62}}); }, false},
      {"absurd leaf count", [](FileBuilder& f) { SetLE(f.bytes(), 5 * 4096 + 10, 2, 0xFFFF); }, false},
      {"element past the page", [](FileBuilder& f) { SetLE(f.bytes(), 5 * 4096 + 20, 4, 0xFFFFFFF0); }, false},
      {"absurd overflow", [](FileBuilder& f) { SetLE(f.bytes(), 7 * 4096 + 12, 4, 0xFFFFFFFF); }, false},
      {"bucket value too short", [](FileBuilder& f) { SetLE(f.bytes(), 3 * 4096 + 44, 4, 3); }, false},
      {"page carries another id", [](FileBuilder& f) { SetLE(f.bytes(), 5 * 4096, 8, 77); }, false},
      {"two branches share a leaf", [](FileBuilder& f) { f.Branch(4, {{Key(1), 5}, {Key(3), 5}}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string path = dir.Path("bad.db");
    FileBuilder f = QueueFixture();
    c.damage(f);
    WriteFile(path, f.bytes());
    auto db = DB::Open(path, 0600, {});
    if (c.open_fails) {
      EXPECT_FALSE(db.has_value());
      EXPECT_EQ(ReadFile(path), f.bytes());
      continue;
    }
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_FALSE((*db)->Check());
    auto r = (*db)->View([](Tx& tx) -> Result<void> {
      Bucket* p = tx.GetBucket("pending");
      // Damage may keep the bucket from being read at all, so null is accepted here and the result
      // of View decides.
      if (p == nullptr) return {};
      auto cur = p->NewCursor();
      // Both walks must end by themselves, even where a branch names itself as its child.
      for (bool ok = cur.First(); ok; ok = cur.Next()) {
      }
      for (bool ok = cur.Last(); ok; ok = cur.Prev()) {
      }
      p->Get(Key(3));
      p->Stats();
      // The function reports success although its reads met damage. View must still fail, so the
      // transaction has to remember the error on its own.
      return {};
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrCorrupt())) << r.error().message();
    // A write that meets the damage is refused and changes nothing.
    auto before = ReadFile(path);
    auto w = (*db)->Update([](Tx& tx) -> Result<void> {
      Bucket* p = tx.GetBucket("pending");
      if (p == nullptr) return {};
      // Deleting all three keys leads the write through both leaves, so it reaches the damaged
      // page in whichever one it lies.
      for (int i = 1; i <= 3; i++) {
        if (auto d = p->Delete(Key(i)); !d) return d;
      }
      return {};
    });
    EXPECT_FALSE(w);
    EXPECT_EQ(ReadFile(path), before);
  }
}

}  // namespace
}  // namespace vexa::kvstore
