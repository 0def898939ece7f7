// The store under the evidence queue's load: whole-queue puts, cycles of 6 records, drains of 64 records
// and opening a full queue. Commit costs are also given as a ratio to two flushes of a 4 KiB write to
// the same file system (a commit must flush its data pages and then its meta page), measured in the
// same run. Files go to $VEXA_BENCH_DIR or the temporary directory.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/kvstore/db.h"

namespace {

using vexa::base::Result;
using vexa::kvstore::DB;
using vexa::kvstore::Options;
using vexa::kvstore::Tx;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 4096;

std::string Dir() {
  static const std::string dir = [] {
    const char* env = getenv("VEXA_BENCH_DIR");
    std::filesystem::path parent = env != nullptr ? env : std::filesystem::temp_directory_path();
    std::string t = (parent / "kvstore-bench-XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) abort();
    return t;
  }();
  return dir;
}

std::string Key(int i) {
  char buf[24];
  snprintf(buf, sizeof buf, "%020d", i);
  return buf;
}

// About 2 KB, shaped like a sealed record.
std::string Record(int i) {
  std::string v = R"({"EvidenceID":"ev-)" + std::to_string(i) + R"(","EventType":"endpoint.disk_encryption.observed","Canonical":")";
  while (v.size() < 1980) v.push_back(static_cast<char>('A' + (v.size() * 31 + static_cast<size_t>(i)) % 26));
  return v + R"(","Sequence":)" + std::to_string(i) + "}";
}

std::unique_ptr<DB> Fresh(const std::string& name) {
  std::string path = Dir() + "/" + name;
  unlink(path.c_str());
  auto db = DB::Open(path, 0600, Options{});
  if (!db) abort();
  return std::move(*db);
}

void Fill(DB& db, int from, int to) {
  auto r = db.Update([&](Tx& tx) -> Result<void> {
    auto b = tx.CreateBucketIfNotExists("pending");
    if (!b) return vexa::base::Fail(b.error());
    for (int i = from; i < to; i++) {
      if (auto p = (*b)->Put(Key(i), Record(i)); !p) return p;
    }
    return {};
  });
  if (!r) abort();
}

// One 4 KiB write and flush to a file beside the store, timed right after each commit so that both
// see the same load on the device.
class FlushProbe {
 public:
  FlushProbe() {
    path_ = Dir() + "/flush.probe";
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) abort();
    Sample();  // allocates the block; later samples overwrite it
  }
  ~FlushProbe() {
    close(fd_);
    unlink(path_.c_str());
  }
  void Sample() {
    std::vector<char> page(4096, 'x');
    auto t0 = Clock::now();
    if (pwrite(fd_, page.data(), page.size(), 0) != 4096) abort();
    if (!vexa::kvstore::FlushFile(fd_)) abort();
    samples_.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  double Median() {
    std::sort(samples_.begin(), samples_.end());
    return samples_[samples_.size() / 2];
  }

 private:
  std::string path_;
  int fd_;
  std::vector<double> samples_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void ReportCommits(benchmark::State& state, const std::vector<double>& commits, FlushProbe& probe) {
  double per_commit = Median(commits);
  double flush = probe.Median();
  state.counters["commit_us"] = per_commit * 1e6;
  state.counters["flush_us"] = flush * 1e6;
  state.counters["vs_2_flushes"] = per_commit / (2 * flush);
}

void BM_Flush4KiBWrite(benchmark::State& state) {
  std::string path = Dir() + "/flush.db";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char> page(4096, 'x');
  for (auto _ : state) {
    if (pwrite(fd, page.data(), page.size(), 0) != 4096) abort();
    if (!vexa::kvstore::FlushFile(fd)) abort();
  }
  close(fd);
}
BENCHMARK(BM_Flush4KiBWrite)->Unit(benchmark::kMicrosecond);

// (a) 4096 records in one transaction.
void BM_Put4096InOneTx(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = Fresh("a.db");
    state.ResumeTiming();
    Fill(*db, 1, kRecords + 1);
  }
}
BENCHMARK(BM_Put4096InOneTx)->Unit(benchmark::kMillisecond);

// (b) The same records as 683 transactions of 6.
void BM_Put683TxOf6(benchmark::State& state) {
  FlushProbe probe;
  std::vector<double> commits;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = Fresh("b.db");
    for (int c = 0; c < 683; c++) {
      state.ResumeTiming();
      auto t0 = Clock::now();
      Fill(*db, 1 + 6 * c, 1 + 6 * c + 6);
      commits.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      state.PauseTiming();
      probe.Sample();
    }
    state.ResumeTiming();
  }
  ReportCommits(state, commits, probe);
}
BENCHMARK(BM_Put683TxOf6)->Unit(benchmark::kMillisecond)->Iterations(3);

// (c) Draining 4096 records in transactions of 64 deletions.
void BM_Drain4096In64s(benchmark::State& state) {
  FlushProbe probe;
  std::vector<double> commits;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = Fresh("c.db");
    Fill(*db, 1, kRecords + 1);
    for (int c = 0; c < kRecords / 64; c++) {
      state.ResumeTiming();
      auto t0 = Clock::now();
      auto r = db->Update([&](Tx& tx) -> Result<void> {
        auto* b = tx.GetBucket("pending");
        for (int i = 1 + 64 * c; i < 1 + 64 * (c + 1); i++) {
          if (auto d = b->Delete(Key(i)); !d) return d;
        }
        return {};
      });
      if (!r) abort();
      commits.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      state.PauseTiming();
      probe.Sample();
    }
    state.ResumeTiming();
  }
  ReportCommits(state, commits, probe);
}
BENCHMARK(BM_Drain4096In64s)->Unit(benchmark::kMillisecond)->Iterations(8);

// (d) Open and close of a file holding 4096 records.
void BM_OpenCloseFullQueue(benchmark::State& state) {
  std::string path = Dir() + "/d.db";
  {
    auto db = Fresh("d.db");
    Fill(*db, 1, kRecords + 1);
  }
  for (auto _ : state) {
    auto db = DB::Open(path, 0600, Options{});
    if (!db) abort();
  }
}
BENCHMARK(BM_OpenCloseFullQueue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
