// Opens store files built from the input and walks, checks and changes them. Inputs either are the file
// bytes themselves or, when the first byte is odd, patches applied to a valid multi-level store file,
// which reaches deep into the tree code. A refused file must be left unchanged, and a file the checker
// passes must still pass after a write.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/kvstore/db.h"

namespace {

using vexa::base::Result;
using vexa::kvstore::Bucket;
using vexa::kvstore::DB;
using vexa::kvstore::FileOps;
using vexa::kvstore::Options;
using vexa::kvstore::Tx;

class NoFlushOps : public FileOps {
 public:
  Result<void> Flush(int) override { return {}; }
};

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Options FuzzOptions() {
  Options o;
  o.file_ops = std::make_shared<NoFlushOps>();
  o.page_size = 1024;
  return o;
}

const std::string& Dir() {
  static const std::string dir = [] {
    // Memory-backed when possible: every input becomes a file.
    std::filesystem::path parent = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string t = (parent / "kvstore-fuzz-XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) abort();
    return t;
  }();
  return dir;
}

// A valid file with an inline bucket, a bucket with a two-level tree and an overflow page, a nested
// bucket and some free pages.
const std::vector<uint8_t>& Base() {
  static const std::vector<uint8_t> base = [] {
    std::string path = Dir() + "/base.db";
    {
      auto db = DB::Open(path, 0600, FuzzOptions());
      if (!db) abort();
      auto r = (*db)->Update([](Tx& tx) -> Result<void> {
        auto meta = tx.CreateBucket("meta");
        if (!meta || !(*meta)->Put("chain", R"({"sequence":40})")) abort();
        auto pending = tx.CreateBucket("pending");
        if (!pending) abort();
        for (int i = 1; i <= 40; i++) {
          char key[24];
          snprintf(key, sizeof key, "%020d", i);
          if (!(*pending)->Put(key, std::string(i == 7 ? 3000 : 60, static_cast<char>('a' + i % 26)))) abort();
        }
        auto nested = (*pending)->CreateBucket("zz-nested");
        if (!nested || !(*nested)->Put("k", "v")) abort();
        return {};
      });
      if (!r) abort();
      r = (*db)->Update([](Tx& tx) -> Result<void> {
        for (int i = 1; i <= 5; i++) {
          char key[24];
          snprintf(key, sizeof key, "%020d", i);
          if (!tx.GetBucket("pending")->Delete(key)) abort();
        }
        return {};
      });
      if (!r || !(*db)->Check()) abort();
    }
    auto b = ReadAll(path);
    unlink(path.c_str());
    return b;
  }();
  return base;
}

void Walk(Bucket* b, int depth) {
  if (b == nullptr || depth > 6) return;
  auto c = b->NewCursor();
  std::vector<std::string> buckets;
  for (bool ok = c.First(); ok; ok = c.Next()) {
    if (c.is_bucket()) {
      buckets.emplace_back(c.key());
    } else {
      (void)b->Get(c.key());
    }
  }
  for (bool ok = c.Last(); ok; ok = c.Prev()) {
  }
  (void)c.Seek("00000000000000000020");
  (void)b->Stats();
  for (const auto& name : buckets) Walk(b->GetBucket(name), depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> file;
  if (data[0] & 1) {
    file = Base();
    size_t i = 1;
    if ((data[0] & 2) && size >= 3) {
      file.resize((static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8)) % (file.size() + 1));
      i = 3;
    }
    for (; i + 3 <= size && !file.empty(); i += 3) {
      size_t off = (static_cast<size_t>(data[i]) | (static_cast<size_t>(data[i + 1]) << 8)) * 7 % file.size();
      file[off] = data[i + 2];
    }
  } else {
    file.assign(data + 1, data + size);
  }
  const std::string path = Dir() + "/input.db";
  WriteAll(path, file);

  auto db = DB::Open(path, 0600, FuzzOptions());
  if (!db) {
    if (!file.empty() && ReadAll(path) != file) abort();  // a refused file is left as it was
    return 0;
  }
  (void)(*db)->View([](Tx& tx) -> Result<void> {
    Walk(&tx.Root(), 0);
    return {};
  });
  const bool clean = static_cast<bool>((*db)->Check());
  auto w = (*db)->Update([](Tx& tx) -> Result<void> {
    if (Bucket* p = tx.GetBucket("pending")) {
      auto c = p->NewCursor();
      std::vector<std::string> keys;
      for (bool ok = c.First(); ok && keys.size() < 8; ok = c.Next()) {
        if (!c.is_bucket()) keys.emplace_back(c.key());
      }
      for (const auto& k : keys) (void)p->Delete(k);
      (void)p->Put("00000000000000000099", std::string(200, 'q'));
    }
    auto b = tx.CreateBucketIfNotExists("fuzz");
    if (b) (void)(*b)->Put("k", "v");
    return {};
  });
  if (clean && w && !(*db)->Check()) abort();  // a write keeps a sound file sound
  return 0;
}
