// PrivateDir: a scratch directory for tests of protected paths.
//
// Protected paths must lie below a chain of root-owned directories that nobody else can write, so the
// directory is made where testing::MakeProtectedDir finds such a chain (/run on Linux) rather than under
// the world-writable /tmp. It is removed with everything in it when the object goes away. Tests that use
// it must run as root, and skip (with Unavailable() as the reason) when ok() is false.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "testing/scratch_dir.h"

namespace vexa::agent::testutil {

class PrivateDir {
 public:
  PrivateDir() : path_(testing::MakeProtectedDir("vexa-test-")) {}
  ~PrivateDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  bool ok() const { return !path_.empty(); }
  static std::string Unavailable() { return testing::ProtectedDirUnavailable(); }
  const std::string& path() const { return path_; }

  // Mkdir makes `name` (relative to the scratch directory) with exactly `mode`.
  std::string Mkdir(const std::string& name, mode_t mode) {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p;
  }
  // WriteFile replaces `name` with `data` and gives it exactly `mode`.
  std::string WriteFile(const std::string& name, const std::string& data, mode_t mode) {
    std::string p = path_ + "/" + name;
    ::unlink(p.c_str());
    {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << data;
    }
    ::chmod(p.c_str(), mode);
    return p;
  }
  void Chown(const std::string& name, uid_t uid) {
    std::string p = path_ + "/" + name;
    if (::lchown(p.c_str(), uid, static_cast<gid_t>(-1)) != 0) throw std::runtime_error("lchown failed");
  }

 private:
  std::string path_;
};

}  // namespace vexa::agent::testutil
