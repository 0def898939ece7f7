// Commits that fail part way (a write, an extension or a flush) roll back and leave the file as it was.
#include <gtest/gtest.h>

#include "internal/kvstore/db.h"
#include "internal/kvstore/test_util.h"

namespace vexa::kvstore {
namespace {

using testutil::Contents;
using testutil::ReadFile;
using testutil::ScratchDir;

enum class Op { kWrite, kExtend, kFlush };

// Fails the n-th call of one kind of operation (and, when sticky, every later one). A failing write
// first writes half of its bytes, as a torn write would.
class FaultOps : public FileOps {
 public:
  Op kind = Op::kWrite;
  int fail_at = 0;  // 0: never
  bool sticky = false;
  bool fail_meta_writes = false;  // every write to the two meta pages fails
  int calls = 0;

  base::Result<void> WriteAt(int fd, const void* data, size_t size, uint64_t off) override {
    if ((fail_meta_writes && off < 2 * 4096) || Hit(Op::kWrite)) {
      (void)FileOps::WriteAt(fd, data, size / 2, off);
      return base::Fail("injected write failure");
    }
    return FileOps::WriteAt(fd, data, size, off);
  }
  base::Result<void> Extend(int fd, uint64_t size) override {
    if (Hit(Op::kExtend)) return base::Fail("injected extend failure");
    return FileOps::Extend(fd, size);
  }
  base::Result<void> Flush(int fd) override {
    if (Hit(Op::kFlush)) return base::Fail("injected flush failure");
    return FileOps::Flush(fd);
  }
  void Arm(Op k, int n) {
    kind = k;
    fail_at = n;
    calls = 0;
  }

 private:
  bool Hit(Op k) {
    if (k != kind || fail_at == 0) return false;
    ++calls;
    return calls == fail_at || (sticky && calls > fail_at);
  }
};

std::string Key(int i) {
  char buf[24];
  snprintf(buf, sizeof buf, "%020d", i);
  return buf;
}

// Adds enough records to split leaves and grow the file, and removes a few old ones.
Result<void> BigChange(Tx& tx) {
  auto b = tx.CreateBucketIfNotExists("pending");
  if (!b) return base::Fail(b.error());
  for (int i = 100; i < 160; i++) {
    if (auto r = (*b)->Put(Key(i), std::string(1500, static_cast<char>('a' + i % 26))); !r) return r;
  }
  for (int i = 0; i < 5; i++) {
    if (auto r = (*b)->Delete(Key(i)); !r) return r;
  }
  return {};
}

Result<void> Baseline(Tx& tx) {
  auto b = tx.CreateBucket("pending");
  if (!b) return base::Fail(b.error());
  for (int i = 0; i < 20; i++) {
    if (auto r = (*b)->Put(Key(i), std::string(1000, 'x')); !r) return r;
  }
  return {};
}

std::map<std::string, std::string> Read(DB& db) {
  std::map<std::string, std::string> out;
  EXPECT_TRUE(db.View([&](Tx& tx) -> Result<void> {
    out = Contents(tx.GetBucket("pending"));
    return {};
  }));
  return out;
}

TEST(FaultTest, EveryFailingStepOfACommitRollsBack) {
  for (Op kind : {Op::kWrite, Op::kExtend, Op::kFlush}) {
    for (int n = 1;; n++) {
      SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + " call " + std::to_string(n));
      ScratchDir dir;
      std::string path = dir.Path("f.db");
      auto ops = std::make_shared<FaultOps>();
      Options o = testutil::Opts(4096);
      o.file_ops = ops;
      auto db = DB::Open(path, 0600, o);
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE((*db)->Update(Baseline));
      auto before = ReadFile(path);
      auto contents = Read(**db);
      Meta meta = (*db)->meta();

      ops->Arm(kind, n);
      auto r = (*db)->Update(BigChange);
      if (r) {
        // n is past the last call of this kind: every earlier n has been tried.
        EXPECT_GT(n, 1);
        break;
      }
      EXPECT_NE(r.error().message().find("injected"), std::string::npos) << r.error().message();
      ops->Arm(kind, 0);
      // Both meta pages are byte for byte as before, and the state is the old one.
      auto after = ReadFile(path);
      ASSERT_GE(after.size(), 2 * 4096u);
      EXPECT_TRUE(std::equal(before.begin(), before.begin() + 2 * 4096, after.begin()));
      EXPECT_EQ((*db)->meta().txid, meta.txid);
      EXPECT_EQ(Read(**db), contents);
      ASSERT_TRUE((*db)->Check()) << (*db)->Check().error().message();
      db->reset();
      db = DB::Open(path, 0600, o);
      ASSERT_TRUE(db.has_value());
      EXPECT_EQ(Read(**db), contents);
      // The same change then commits.
      ASSERT_TRUE((*db)->Update(BigChange));
      ASSERT_TRUE((*db)->Check()) << (*db)->Check().error().message();
      auto changed = Read(**db);
      EXPECT_EQ(changed.size(), 75u);
      db->reset();
      db = DB::Open(path, 0600, o);
      ASSERT_TRUE(db.has_value());
      EXPECT_EQ(Read(**db), changed);
    }
  }
}

TEST(FaultTest, UnrecoverableMetaWriteStopsFurtherCommits) {
  ScratchDir dir;
  std::string path = dir.Path("p.db");
  auto ops = std::make_shared<FaultOps>();
  Options o = testutil::Opts(4096);
  o.file_ops = ops;
  auto db = DB::Open(path, 0600, o);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->Update(Baseline));
  auto contents = Read(**db);
  // The meta page write fails half way, and so does the attempt to put the old meta page back.
  ops->fail_meta_writes = true;
  auto r = (*db)->Update([](Tx& tx) -> Result<void> { return tx.GetBucket("pending")->Put(Key(0), "y"); });
  ASSERT_FALSE(r);
  ops->fail_meta_writes = false;
  auto again = (*db)->Update([](Tx&) -> Result<void> { return {}; });
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("reopening"), std::string::npos);
  db->reset();
  db = DB::Open(path, 0600, o);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(Read(**db), contents);
  ASSERT_TRUE((*db)->Check());
}

}  // namespace
}  // namespace vexa::kvstore
