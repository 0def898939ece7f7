#include "internal/base/private_path.h"

#include <errno.h>

#include <vector>

#include "internal/base/error.h"

namespace vexa::base {
namespace {

constexpr const char* kErrOwnership =
    "private path must be root owned and not writable by others or symlinked";
constexpr const char* kErrMode = "private file/directory requires mode 0600/0700";

std::string parentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return p.substr(0, slash);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // nothing
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

Result<struct stat> CheckPrivatePath(std::string_view path, bool dir) {
  if (path.empty() || path[0] != '/') return Fail("private path must be absolute");
  const std::string target = CleanPath(path);
  struct stat target_st {};
  std::string cur = target;
  for (bool first = true;; first = false) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat " + cur, errno));
    if (st.st_uid != 0 || S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Fail(kErrOwnership);
    }
    if (first) {
      bool kind_ok = dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
      if (!kind_ok || (st.st_mode & 077) != 0) return Fail(kErrMode);
      target_st = st;
    }
    if (cur == "/") break;
    cur = parentOf(cur);
  }
  return target_st;
}

}  // namespace vexa::base
