// Helpers shared by the store's tests: scratch directories, raw file bytes and a model comparison.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "internal/kvstore/db.h"

namespace vexa::kvstore::testutil {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvstore-test-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> out(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Options Opts(uint32_t page_size = 4096) {
  Options o;
  o.page_size = page_size;
  return o;
}

// File operations that skip the flushes: for tests about the tree's logic, where stable storage
// does not matter and flushing would only make them slow.
class NoFlushOps : public FileOps {
 public:
  base::Result<void> Flush(int) override { return {}; }
};

// The flat contents of one bucket (plain values only), read in a transaction.
inline std::map<std::string, std::string> Contents(Bucket* b) {
  std::map<std::string, std::string> out;
  if (b == nullptr) return out;
  auto c = b->NewCursor();
  for (bool ok = c.First(); ok; ok = c.Next()) {
    if (!c.is_bucket()) out.emplace(std::string(c.key()), std::string(c.value()));
  }
  return out;
}

}  // namespace vexa::kvstore::testutil
