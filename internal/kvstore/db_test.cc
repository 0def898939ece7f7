/*
 * Drives the store end to end on real files: buckets, keys, cursors, large values, rollback,
 * snapshots and the lock between processes. Work goes through Update and View, whose functions
 * return a Result; an error returned from Update undoes that transaction. The parameterised tests
 * run once per page size on a fresh path and use Check to test the file's structure as well as its
 * contents. An open handle holds the file's lock, so a test closes it before opening the same path
 * for writing again.
 */
#include "internal/kvstore/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "internal/kvstore/test_util.h"

namespace vexa::kvstore {
namespace {

using testutil::Contents;
using testutil::Opts;
using testutil::ScratchDir;

// Reports a failed open as a test failure and returns null instead of stopping, because the ASSERT
// macros need a function that returns void.
std::unique_ptr<DB> MustOpen(const std::string& path, const Options& o = Opts()) {
  auto db = DB::Open(path, 0600, o);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  return db ? std::move(*db) : nullptr;
}

class DBTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  ScratchDir dir_;
  // Initialised from dir_, so it must stay declared after it: members are built in declaration
  // order.
  std::string path_ = dir_.Path("store.db");
};

TEST_P(DBTest, PutGetDeleteAcrossReopen) {
  {
    auto db = MustOpen(path_, Opts(GetParam()));
    ASSERT_TRUE(db->Update([](Tx& tx) -> Result<void> {
      auto b = tx.CreateBucketIfNotExists("pending");
      if (!b) return base::Fail(b.error());
      // Zero-padding to 20 digits makes byte order equal numeric order, which the cursor checks
      // below depend on. Values vary in length and letter: record 42 has 100 + 42 = 142 bytes of
      // 'q'.
      for (int i = 0; i < 500; i++) {
        char key[32];
        snprintf(key, sizeof key, "%020d", i);
        if (auto r = (*b)->Put(key, std::string(100 + i % 300, static_cast<char>('a' + i % 26))); !r) return r;
      }
      return (*b)->Delete("00000000000000000007");
    }));
    ASSERT_TRUE(db->Check()) << db->Check().error().message();
  }
  auto db = MustOpen(path_, Opts(GetParam()));
  EXPECT_EQ(db->page_size(), GetParam());
  ASSERT_TRUE(db->View([](Tx& tx) -> Result<void> {
    Bucket* b = tx.GetBucket("pending");
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(b->KeyCount(), 499u);
    EXPECT_FALSE(b->Get("00000000000000000007").has_value());
    auto v = b->Get("00000000000000000042");
    EXPECT_TRUE(v.has_value());
    EXPECT_EQ(*v, std::string(142, 'a' + 42 % 26));
    auto c = b->NewCursor();
    EXPECT_TRUE(c.Seek("00000000000000000007"));
    EXPECT_EQ(c.key(), "00000000000000000008");
    EXPECT_TRUE(c.Last());
    EXPECT_EQ(c.key(), "00000000000000000499");
    EXPECT_TRUE(c.Prev());
    EXPECT_EQ(c.key(), "00000000000000000498");
    // Each key starts with '0', so "1" sorts after the last one and Seek finds nothing.
    EXPECT_FALSE(c.Seek("1"));
    // Passes on a read error the cursor met, which its true or false results alone would not tell
    // from the end of the bucket.
    return c.status();
  }));
  ASSERT_TRUE(db->Check());
}

TEST_P(DBTest, NestedBucketsAndRefusals) {
  auto db = MustOpen(path_, Opts(GetParam()));
  ASSERT_TRUE(db->Update([](Tx& tx) -> Result<void> {
    auto a = tx.CreateBucket("a");
    EXPECT_TRUE(a.has_value());
    EXPECT_TRUE((*a)->Put("value", "1"));
    auto inner = (*a)->CreateBucket("inner");
    EXPECT_TRUE(inner.has_value());
    EXPECT_TRUE((*inner)->Put("k", "v"));
    // A value where a bucket is, and the reverse.
    EXPECT_TRUE(base::Is((*a)->Put("inner", "x").error(), ErrIncompatible()));
    EXPECT_TRUE(base::Is((*a)->Delete("inner").error(), ErrIncompatible()));
    EXPECT_TRUE(base::Is((*a)->CreateBucket("value").error(), ErrIncompatible()));
    EXPECT_TRUE(base::Is((*a)->CreateBucketIfNotExists("value").error(), ErrIncompatible()));
    EXPECT_TRUE(base::Is((*a)->CreateBucket("inner").error(), ErrBucketExists()));
    EXPECT_EQ((*a)->GetBucket("value"), nullptr);
    EXPECT_FALSE((*a)->Get("inner").has_value());
    EXPECT_TRUE(base::Is((*a)->Put("", "x").error(), ErrKeyRequired()));
    EXPECT_TRUE(base::Is((*a)->Put(std::string(kMaxKeySize + 1, 'k'), "x").error(), ErrKeyTooLarge()));
    EXPECT_TRUE((*a)->Put(std::string(kMaxKeySize, 'k'), "max key"));
    EXPECT_TRUE(base::Is((*a)->DeleteBucket("nope").error(), ErrBucketNotFound()));
    auto seq = (*a)->NextSequence();
    EXPECT_EQ(*seq, 1u);
    return {};
  }));
  // A failing function leaves nothing behind.
  auto failed = db->Update([](Tx& tx) -> Result<void> {
    // Both changes succeed inside the transaction, so it is the returned error alone that undoes
    // them.
    EXPECT_TRUE(tx.GetBucket("a")->Put("value", "2"));
    EXPECT_TRUE(tx.CreateBucket("b"));
    return base::Fail("stop");
  });
  EXPECT_EQ(failed.error().message(), "stop");
  // Closed first because MustOpen runs before its result is assigned, when the old handle would
  // still hold the lock.
  db.reset();
  db = MustOpen(path_, Opts(GetParam()));
  ASSERT_TRUE(db->View([](Tx& tx) -> Result<void> {
    Bucket* a = tx.GetBucket("a");
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(tx.GetBucket("b"), nullptr);
    EXPECT_EQ(*a->Get("value"), "1");
    EXPECT_EQ(a->Sequence(), 1u);
    EXPECT_EQ(*a->GetBucket("inner")->Get("k"), "v");
    EXPECT_TRUE(base::Is(a->Put("x", "y").error(), ErrTxNotWritable()));
    auto c = a->NewCursor();
    EXPECT_TRUE(c.Seek("inner"));
    EXPECT_TRUE(c.is_bucket());
    // A nested bucket shows up in the cursor with an empty value; is_bucket tells it from a key
    // stored with an empty value.
    EXPECT_EQ(c.value(), "");
    return {};
  }));
  ASSERT_TRUE(db->Update([](Tx& tx) -> Result<void> { return tx.DeleteBucket("a"); }));
  ASSERT_TRUE(db->Check()) << db->Check().error().message();
  ASSERT_TRUE(db->View([](Tx& tx) -> Result<void> {
    EXPECT_EQ(tx.GetBucket("a"), nullptr);
    return {};
  }));
}

TEST_P(DBTest, LargeValuesUseOverflowPages) {
  auto db = MustOpen(path_, Opts(GetParam()));
  // With 4096-byte pages this is 20603 bytes, so the value needs a first page and at least five
  // more.
  std::string big(5 * GetParam() + 123, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(db->Update([&](Tx& tx) -> Result<void> {
    auto b = tx.CreateBucket("b");
    if (auto r = (*b)->Put("big", big); !r) return r;
    return (*b)->Put("small", "s");
  }));
  ASSERT_TRUE(db->Check());
  ASSERT_TRUE(db->View([&](Tx& tx) -> Result<void> {
    EXPECT_EQ(*tx.GetBucket("b")->Get("big"), big);
    EXPECT_GE(tx.GetBucket("b")->Stats().overflow_pages, 5u);
    return {};
  }));
  ASSERT_TRUE(db->Update([&](Tx& tx) -> Result<void> { return tx.GetBucket("b")->Delete("big"); }));
  ASSERT_TRUE(db->Check());
}

TEST_P(DBTest, ReadersKeepTheirSnapshotWhileWritersCommit) {
  auto db = MustOpen(path_, Opts(GetParam()));
  ASSERT_TRUE(db->Update([](Tx& tx) -> Result<void> {
    auto b = tx.CreateBucket("b");
    for (int i = 0; i < 200; i++) {
      if (auto r = (*b)->Put("k" + std::to_string(i), std::string(200, 'o')); !r) return r;
    }
    return {};
  }));
  // The updates run inside the open read transaction, on the same thread, so a writer that waited
  // for readers would hang here. Several rounds give later commits the chance to reuse pages freed
  // by earlier ones, which must not touch those the reader still sees.
  ASSERT_TRUE(db->View([&](Tx& reader) -> Result<void> {
    for (int round = 0; round < 5; round++) {
      EXPECT_TRUE(db->Update([&](Tx& tx) -> Result<void> {
        for (int i = 0; i < 200; i++) {
          if (auto r = tx.GetBucket("b")->Put("k" + std::to_string(i), std::string(200, 'n')); !r) return r;
        }
        return {};
      }));
    }
    auto old = Contents(reader.GetBucket("b"));
    EXPECT_EQ(old.size(), 200u);
    for (auto& [k, v] : old) EXPECT_EQ(v, std::string(200, 'o')) << k;
    return {};
  }));
  ASSERT_TRUE(db->Check());
}

INSTANTIATE_TEST_SUITE_P(PageSizes, DBTest, ::testing::Values(4096u, 16384u));

TEST(LockTest, SecondProcessTimesOutAfterAboutOneSecond) {
  ScratchDir dir;
  std::string path = dir.Path("locked.db");
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    Options o;
    o.lock_timeout = std::chrono::seconds(1);
    auto start = std::chrono::steady_clock::now();
    auto r = DB::Open(path, 0600, o);
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    char out = (!r && base::Is(r.error(), ErrTimeout())) ? 'T' : 'X';
    // _exit ends the child without running the exit handlers inherited from the parent or the rest
    // of the tests.
    if (write(pipefd[1], &out, 1) != 1 || write(pipefd[1], &ms, sizeof ms) != sizeof ms) _exit(2);
    _exit(0);
  }
  // Without this the parent would hold a write end itself, and read would block rather than see
  // end of file if the child died early.
  close(pipefd[1]);
  char got = 0;
  long ms = 0;
  ASSERT_EQ(read(pipefd[0], &got, 1), 1);
  ASSERT_EQ(read(pipefd[0], &ms, sizeof ms), static_cast<ssize_t>(sizeof ms));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(got, 'T');
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 2000);
  // Once the holder closes, the file opens at once; a read-only open shares the lock.
  db.reset();
  Options ro;
  ro.read_only = true;
  auto r1 = DB::Open(path, 0600, ro);
  ASSERT_TRUE(r1.has_value());
  auto r2 = DB::Open(path, 0600, ro);
  ASSERT_TRUE(r2.has_value());
  EXPECT_TRUE(base::Is((*r1)->Update([](Tx&) -> Result<void> { return {}; }).error(), ErrTxNotWritable()));
  // Both read-only handles are still open, and a writable open cannot share the lock with them.
  auto w = DB::Open(path, 0600, Options{});
  EXPECT_TRUE(!w && base::Is(w.error(), ErrTimeout()));
}

}  // namespace
}  // namespace vexa::kvstore
