// A child process commits in a loop and is killed with SIGKILL at random moments: during data page
// writes, their flush, the meta page write (sometimes torn half way) and its flush, or whenever the
// parent decides. Every reopening must succeed with a clean check and the contents of the last commit
// the child reported, or of the one after it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "internal/kvstore/db.h"
#include "internal/kvstore/test_util.h"

namespace vexa::kvstore {
namespace {

using testutil::Contents;
using testutil::ScratchDir;

std::string Key(uint64_t i) {
  char buf[24];
  snprintf(buf, sizeof buf, "%020llu", static_cast<unsigned long long>(i));
  return buf;
}
std::string Value(uint64_t n) { return std::string(100 + (n * 397) % 2900, static_cast<char>('a' + n % 26)); }

// Commit n adds record n and, every seventh commit, drains all but the newest five records.
void Apply(uint64_t n, std::map<std::string, std::string>* m) {
  (*m)[Key(n)] = Value(n);
  if (n % 7 == 0) {
    for (auto it = m->begin(); it != m->end();) it = it->first <= Key(n - 5) ? m->erase(it) : std::next(it);
  }
}

std::map<std::string, std::string> StateAfter(uint64_t n) {
  std::map<std::string, std::string> m;
  for (uint64_t i = 1; i <= n; i++) Apply(i, &m);
  return m;
}

enum class Moment { kDataWrite, kDataFlush, kMetaWrite, kMetaFlush, kCount };

// Kills the process at the chosen occurrence of one kind of moment: before the call, after it, or (for
// writes) after writing half of it. Flushes are not forced to the disk: a killed process loses nothing
// that the kernel already holds, so they only mark the moment.
class KillOps : public FileOps {
 public:
  KillOps(Moment at, int occurrence, int how) : at_(at), left_(occurrence), how_(how) {}
  base::Result<void> WriteAt(int fd, const void* data, size_t size, uint64_t off) override {
    bool meta = off < 2 * 4096;
    last_was_meta_ = meta;
    if (Due(meta ? Moment::kMetaWrite : Moment::kDataWrite)) {
      // A torn write: half of a data page, or a meta page cut off inside its fields.
      if (how_ == 1) (void)FileOps::WriteAt(fd, data, meta ? 48 : size / 2, off);
      if (how_ == 2) (void)FileOps::WriteAt(fd, data, size, off);
      kill(getpid(), SIGKILL);
    }
    return FileOps::WriteAt(fd, data, size, off);
  }
  base::Result<void> Flush(int) override {
    if (Due(last_was_meta_ ? Moment::kMetaFlush : Moment::kDataFlush)) kill(getpid(), SIGKILL);
    return {};
  }

 private:
  bool Due(Moment m) { return m == at_ && --left_ == 0; }
  Moment at_;
  int left_;
  int how_;
  bool last_was_meta_ = false;
};

[[noreturn]] void Child(const std::string& path, std::shared_ptr<FileOps> ops, int report_fd) {
  Options o;
  o.lock_timeout = std::chrono::seconds(5);
  o.file_ops = std::move(ops);
  auto db = DB::Open(path, 0600, o);
  if (!db) _exit(3);
  uint64_t n = 0;
  if (!(*db)->View([&](Tx& tx) -> Result<void> {
        if (Bucket* m = tx.GetBucket("meta")) {
          if (auto v = m->Get("n")) n = std::stoull(std::string(*v));
        }
        return {};
      })) {
    _exit(4);
  }
  for (int i = 0; i < 2000; i++) {
    uint64_t next = n + 1;
    auto r = (*db)->Update([&](Tx& tx) -> Result<void> {
      auto pending = tx.CreateBucketIfNotExists("pending");
      if (!pending) return base::Fail(pending.error());
      auto meta = tx.CreateBucketIfNotExists("meta");
      if (!meta) return base::Fail(meta.error());
      if (auto p = (*pending)->Put(Key(next), Value(next)); !p) return p;
      if (next % 7 == 0) {
        std::vector<std::string> old;
        auto c = (*pending)->NewCursor();
        for (bool ok = c.First(); ok && c.key() <= Key(next - 5); ok = c.Next()) old.emplace_back(c.key());
        for (auto& k : old) {
          if (auto d = (*pending)->Delete(k); !d) return d;
        }
      }
      return (*meta)->Put("n", std::to_string(next));
    });
    if (!r) _exit(5);
    n = next;
    if (write(report_fd, &n, sizeof n) != sizeof n) _exit(6);
  }
  _exit(7);
}

TEST(CrashTest, KilledWritersLeaveTheLastOrNextCommit) {
  ScratchDir dir;
  const std::string path = dir.Path("crash.db");
  std::mt19937 rng(20240611);
  uint64_t state = 0;
  int by_moment[static_cast<int>(Moment::kCount) + 1] = {};
  int found_unreported = 0;  // commits that reached the file but not the report
  for (int trial = 0; trial < 220; trial++) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bool self_kill = trial % 4 != 3;
    auto moment = static_cast<Moment>(rng() % static_cast<int>(Moment::kCount));
    int occurrence = 1 + static_cast<int>(rng() % 12);
    int how = static_cast<int>(rng() % 3);
    int parent_after = static_cast<int>(rng() % 8);
    std::shared_ptr<FileOps> ops;
    if (self_kill) {
      ops = std::make_shared<KillOps>(moment, occurrence, how);
    } else {
      ops = std::make_shared<testutil::NoFlushOps>();
    }
    by_moment[self_kill ? static_cast<int>(moment) : static_cast<int>(Moment::kCount)]++;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      Child(path, ops, fds[1]);
    }
    close(fds[1]);
    uint64_t last = state, got = 0;
    int reports = 0;
    // Reads every report the child wrote before it died.
    while (read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) {
      last = got;
      if (!self_kill && ++reports == parent_after + 1) kill(pid, SIGKILL);
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    auto db = DB::Open(path, 0600, {});
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto check = (*db)->Check();
    ASSERT_TRUE(check) << check.error().message();
    uint64_t now = 0;
    std::map<std::string, std::string> contents;
    ASSERT_TRUE((*db)->View([&](Tx& tx) -> Result<void> {
      if (Bucket* m = tx.GetBucket("meta")) now = std::stoull(std::string(*m->Get("n")));
      contents = Contents(tx.GetBucket("pending"));
      return {};
    }));
    ASSERT_TRUE(now == last || now == last + 1) << "reported " << last << ", found " << now;
    if (now == last + 1) found_unreported++;
    ASSERT_EQ(contents, StateAfter(now));
    state = now;
  }
  for (int m = 0; m <= static_cast<int>(Moment::kCount); m++) EXPECT_GT(by_moment[m], 10) << m;
  EXPECT_GT(state, 200u);
  EXPECT_GT(found_unreported, 0);
}

}  // namespace
}  // namespace vexa::kvstore
