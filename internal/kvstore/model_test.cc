// Applies long random sequences of operations to the store and to an in-memory model, reopening the
// file now and then, and requires both to agree and the checker to stay clean.
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "internal/kvstore/db.h"
#include "internal/kvstore/test_util.h"

namespace vexa::kvstore {
namespace {

using testutil::ScratchDir;

struct ModelBucket {
  std::map<std::string, std::string> values;
  std::map<std::string, ModelBucket> buckets;
  uint64_t sequence = 0;
};

// Compares a bucket with its model by walking forwards and backwards and by seeking.
void Compare(Bucket* b, const ModelBucket& m, const std::string& where) {
  ASSERT_NE(b, nullptr) << where;
  std::map<std::string, bool> want;  // key -> is bucket
  for (auto& [k, v] : m.values) want[k] = false;
  for (auto& [k, v] : m.buckets) want[k] = true;
  auto c = b->NewCursor();
  auto it = want.begin();
  for (bool ok = c.First(); ok; ok = c.Next(), ++it) {
    ASSERT_NE(it, want.end()) << where << ": extra key " << c.key();
    ASSERT_EQ(c.key(), it->first) << where;
    ASSERT_EQ(c.is_bucket(), it->second) << where << " " << it->first;
    if (!it->second) {
      ASSERT_EQ(c.value(), m.values.at(it->first)) << where << " " << it->first;
    }
  }
  ASSERT_TRUE(c.status()) << c.status().error().message();
  ASSERT_EQ(it, want.end()) << where << ": missing key " << it->first;
  auto rit = want.rbegin();
  for (bool ok = c.Last(); ok; ok = c.Prev(), ++rit) {
    ASSERT_NE(rit, want.rend()) << where;
    ASSERT_EQ(c.key(), rit->first) << where;
  }
  ASSERT_EQ(rit, want.rend()) << where;
  // Seeks between keys land on the next key.
  for (auto& [k, isb] : want) {
    std::string probe = k;
    probe.back() = static_cast<char>(probe.back() - 1);
    auto next = want.lower_bound(probe);
    bool ok = c.Seek(probe);
    ASSERT_EQ(ok, next != want.end()) << where;
    if (ok) {
      ASSERT_EQ(c.key(), next->first) << where;
    }
  }
  ASSERT_EQ(b->KeyCount(), want.size()) << where;
  ASSERT_EQ(b->Sequence(), m.sequence) << where;
  for (auto& [k, sub] : m.buckets) {
    Compare(b->GetBucket(k), sub, where + "/" + k);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

class Model {
 public:
  explicit Model(uint32_t seed) : rng_(seed) {}

  std::string Key() {
    switch (Pick(4)) {
      case 0: {  // fixed-width numbers, the queue's kind of key
        char buf[24];
        snprintf(buf, sizeof buf, "%020u", Pick(3000));
        return buf;
      }
      case 1: return "k" + std::to_string(Pick(500));
      case 2: {  // arbitrary bytes
        std::string k(1 + Pick(12), '\0');
        for (auto& ch : k) ch = static_cast<char>(Pick(4) == 0 ? 0xff : Pick(3));
        return k;
      }
      default: return std::string(1 + Pick(300), static_cast<char>('a' + Pick(3)));
    }
  }
  std::string Value() {
    uint32_t kind = Pick(20);
    size_t n = kind == 0 ? 3000 + Pick(40000) : kind < 4 ? 500 + Pick(2500) : Pick(150);
    std::string v(n, '\0');
    char base = static_cast<char>(Pick(256));
    for (size_t i = 0; i < n; i++) v[i] = static_cast<char>(base + i);
    return v;
  }
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  // One random change applied to both sides.
  void Step(Tx& tx, ModelBucket& root) {
    std::string top = "b" + std::to_string(Pick(3));
    Bucket* b = tx.GetBucket(top);
    ModelBucket* m = root.buckets.count(top) ? &root.buckets[top] : nullptr;
    ASSERT_EQ(b == nullptr, m == nullptr) << top;
    if (b == nullptr) {
      auto made = tx.CreateBucket(top);
      ASSERT_TRUE(made.has_value());
      b = *made;
      m = &root.buckets[top];
    }
    if (Pick(3) == 0) {  // descend into a nested bucket
      std::string name = "nested" + std::to_string(Pick(2));
      if (m->values.count(name)) {
        ASSERT_TRUE(base::Is(b->CreateBucketIfNotExists(name).error(), ErrIncompatible()));
        return;
      }
      auto nb = b->CreateBucketIfNotExists(name);
      ASSERT_TRUE(nb.has_value());
      b = *nb;
      m = &m->buckets[name];
    }
    uint32_t op = Pick(100);
    if (op < 55) {
      std::string k = Key(), v = Value();
      auto r = b->Put(k, v);
      if (m->buckets.count(k)) {
        ASSERT_TRUE(base::Is(r.error(), ErrIncompatible()));
      } else {
        ASSERT_TRUE(r) << r.error().message();
        m->values[k] = v;
      }
    } else if (op < 90) {
      std::string k;
      if (!m->values.empty() && Pick(4) != 0) {
        auto it = m->values.begin();
        std::advance(it, Pick(static_cast<uint32_t>(m->values.size())));
        k = it->first;
      } else {
        k = Key();
      }
      auto r = b->Delete(k);
      if (m->buckets.count(k)) {
        ASSERT_FALSE(r);
      } else {
        ASSERT_TRUE(r) << r.error().message();
        m->values.erase(k);
      }
    } else if (op < 93) {
      // Bulk delete of a range, the queue's drain.
      auto it = m->values.begin();
      for (int i = 0; i < 64 && it != m->values.end(); i++) {
        ASSERT_TRUE(b->Delete(it->first));
        it = m->values.erase(it);
      }
    } else if (op < 95) {
      auto s = b->NextSequence();
      ASSERT_TRUE(s.has_value());
      ASSERT_EQ(*s, ++m->sequence);
    } else if (op < 97 && !root.buckets.empty()) {
      std::string name = "nested" + std::to_string(Pick(2));
      auto r = b->DeleteBucket(name);
      if (m->buckets.count(name)) {
        ASSERT_TRUE(r) << r.error().message();
        m->buckets.erase(name);
      } else {
        ASSERT_FALSE(r);
      }
    } else {
      ASSERT_TRUE(tx.DeleteBucket(top));
      root.buckets.erase(top);
    }
  }

 private:
  std::mt19937 rng_;
};

struct ModelCase {
  uint32_t page_size;
  uint32_t seed;
};

class ModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelTest, StoreMatchesModel) {
  ScratchDir dir;
  const std::string path = dir.Path("model.db");
  const ModelCase mc = GetParam();
  Options o;
  o.page_size = mc.page_size;
  o.file_ops = std::make_shared<testutil::NoFlushOps>();
  auto db = DB::Open(path, 0600, o);
  ASSERT_TRUE(db.has_value());
  Model gen(mc.seed);
  ModelBucket model;
  for (int txn = 0; txn < 250; txn++) {
    ModelBucket next = model;
    bool rollback = gen.Pick(10) == 0;
    int ops = 1 + static_cast<int>(gen.Pick(40));
    auto r = (*db)->Update([&](Tx& tx) -> Result<void> {
      for (int i = 0; i < ops; i++) {
        gen.Step(tx, next);
        if (::testing::Test::HasFatalFailure()) return base::Fail("step failed");
      }
      // Within the transaction, the changed tree reads the same as the model.
      if (gen.Pick(4) == 0) {
        Compare(&tx.Root(), next, "in-tx");
        if (::testing::Test::HasFatalFailure()) return base::Fail("compare failed");
      }
      if (rollback) return base::Fail("rolled back");
      return {};
    });
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "transaction " << txn;
    if (rollback) {
      ASSERT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      model = std::move(next);
    }
    auto check = (*db)->Check();
    ASSERT_TRUE(check) << "transaction " << txn << ": " << check.error().message();
    ASSERT_TRUE((*db)->View([&](Tx& tx) -> Result<void> {
      Compare(&tx.Root(), model, "after " + std::to_string(txn));
      return {};
    }));
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "transaction " << txn;
    if (gen.Pick(15) == 0) {
      db->reset();
      db = DB::Open(path, 0600, o);
      ASSERT_TRUE(db.has_value());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest,
                         ::testing::Values(ModelCase{1024, 1}, ModelCase{1024, 2}, ModelCase{4096, 3},
                                           ModelCase{4096, 4}, ModelCase{16384, 5}),
                         [](const auto& info) {
                           return "page" + std::to_string(info.param.page_size) + "_seed" +
                                  std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace vexa::kvstore
