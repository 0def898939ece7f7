// Scratch folders for tests, on Linux and on a Mac alike (a Mac has no /run).
//
// Tests that only need somewhere to write use the system's temporary directory (TMPDIR, else /tmp).
// Tests of protected paths need a folder whose whole parent chain is owned by root and writable by
// nobody else, which /tmp (writable by everyone) is not: /run where it qualifies (Linux), else the system's
// temporary directory where it does (root's own on a Mac, when TMPDIR names it). Where neither does the
// test skips, saying why.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vexa::testing {

// MakeTempDir makes a fresh folder (mode 0700) named prefix + six random characters in the system's
// temporary directory; "" when it cannot.
inline std::string MakeTempDir(const std::string& prefix) {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return "";
  std::string path = (base / (prefix + "XXXXXX")).string();
  if (::mkdtemp(path.data()) == nullptr) return "";
  return path;
}

// RootOwnedChain: whether `dir` and every folder above it, links resolved, are owned by root and
// writable by no group and no one else.
inline bool RootOwnedChain(const std::string& dir) {
  std::error_code ec;
  auto p = std::filesystem::canonical(dir, ec);
  if (ec) return false;
  for (;;) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return false;
    }
    if (p == p.root_path()) return true;
    p = p.parent_path();
  }
}

// ProtectedParent: where protected test paths may be made, or "" when this machine offers no such place.
inline std::string ProtectedParent() {
  if (RootOwnedChain("/run")) return "/run";
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (!ec && RootOwnedChain(tmp.string())) return std::filesystem::canonical(tmp, ec).string();
  return "";
}

// Why a test of protected paths skips when ProtectedParent is "".
inline constexpr const char* kNoProtectedParent =
    "no folder whose whole parent chain is root-owned and writable only by root: neither /run nor the "
    "system's temporary directory (TMPDIR) qualifies";

// Why MakeProtectedDir gives "" on this machine, for the test's skip message.
inline std::string ProtectedDirUnavailable() {
  if (ProtectedParent().empty()) return kNoProtectedParent;
  return "cannot make a folder in " + ProtectedParent() + " (tests of protected paths run as root)";
}

// MakeProtectedDir makes a fresh folder (mode 0700) named prefix + six random characters below
// ProtectedParent(); "" when there is none or it cannot (not root).
inline std::string MakeProtectedDir(const std::string& prefix) {
  const std::string parent = ProtectedParent();
  if (parent.empty()) return "";
  std::string path = parent + "/" + prefix + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return "";
  return path;
}

}  // namespace vexa::testing
