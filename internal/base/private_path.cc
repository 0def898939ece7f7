#include "internal/base/private_path.h"

#include <errno.h>

#include <vector>

#include "internal/base/error.h"

namespace vexa::base {
namespace {

// The parent of a cleaned path: "/" for "/" and its children, "." for a single relative element.
std::string parentOf(const std::string& p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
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

std::optional<PathBreach::What> ElementBreach(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return PathBreach::What::kLink;
  if (st.st_uid != 0) return PathBreach::What::kOwner;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return PathBreach::What::kWritable;
  return std::nullopt;
}

std::optional<PathBreach> FindPathBreach(std::string_view path, PathTarget target, struct stat* target_st) {
  std::string cur = CleanPath(path);
  for (bool first = true;; first = false) {
    PathBreach b;
    b.element = cur;
    b.target = first;
    if (::lstat(cur.c_str(), &b.st) != 0) {
      b.err = errno;
      b.st = {};
      return b;
    }
    if (auto what = ElementBreach(b.st)) {
      b.what = *what;
      return b;
    }
    if (first && target != PathTarget::kAny) {
      const bool kind_ok = target == PathTarget::kPrivateDir ? S_ISDIR(b.st.st_mode) : S_ISREG(b.st.st_mode);
      if (!kind_ok || (b.st.st_mode & 077) != 0) {
        b.what = kind_ok ? PathBreach::What::kMode : PathBreach::What::kKind;
        return b;
      }
    }
    if (first && target_st != nullptr) *target_st = b.st;
    const std::string parent = parentOf(cur);
    if (parent == cur) return std::nullopt;
    cur = parent;
  }
}

Result<struct stat> CheckPrivatePath(std::string_view path, bool dir) {
  if (path.empty() || path[0] != '/') return Fail("private path must be absolute");
  struct stat target_st {};
  auto breach = FindPathBreach(path, dir ? PathTarget::kPrivateDir : PathTarget::kPrivateFile, &target_st);
  if (!breach) return target_st;
  switch (breach->what) {
    case PathBreach::What::kUnreadable:
      return Fail(Error::FromErrno("lstat " + breach->element, breach->err));
    case PathBreach::What::kKind:
    case PathBreach::What::kMode:
      return Fail(std::string(kPrivatePathMode));
    default:
      return Fail(std::string(kPrivatePathOwnership));
  }
}

}  // namespace vexa::base
