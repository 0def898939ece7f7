// The one walk behind every protected-path check: which element breaks the rule and how, for the
// private and the protected target alike, and what CheckPrivatePath makes of it.
#include "internal/base/private_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/file.h"
#include "testing/scratch_dir.h"

namespace vexa::base {
namespace {

using What = PathBreach::What;
constexpr uid_t kNobody = 65534;

class PathRule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests need root to create root-owned files";
    root_ = vexa::testing::MakeProtectedDir("vexa-path-");
    if (root_.empty()) GTEST_SKIP() << vexa::testing::ProtectedDirUnavailable();
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  std::string File(const std::string& name, mode_t mode) {
    const std::string p = root_ + "/" + name;
    std::ofstream(p) << "x";
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string Dir(const std::string& name, mode_t mode) {
    const std::string p = root_ + "/" + name;
    std::filesystem::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string root_;
};

TEST_F(PathRule, FirstBreachFromTheTargetUp) {
  const std::string closed = Dir("closed", 0700);
  const std::string wide = Dir("wide", 0777);
  const std::string readable = File("readable", 0644);
  const std::string theirs = File("theirs", 0600);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, 0), 0);
  const std::string in_wide = File("wide/private", 0600);
  const std::string link = root_ + "/link";
  ASSERT_EQ(::symlink(closed.c_str(), link.c_str()), 0);
  File("closed/inside", 0600);
  struct Case {
    std::string path;
    PathTarget target;
    std::optional<What> what;
    std::string element;
    bool is_target;
  } cases[] = {
      {closed, PathTarget::kPrivateDir, std::nullopt, "", false},
      {readable, PathTarget::kAny, std::nullopt, "", false},
      {readable, PathTarget::kPrivateFile, What::kMode, readable, true},
      {closed, PathTarget::kPrivateFile, What::kKind, closed, true},
      {readable, PathTarget::kPrivateDir, What::kKind, readable, true},
      {theirs, PathTarget::kAny, What::kOwner, theirs, true},
      // The writable parent is found even though the target itself is private.
      {in_wide, PathTarget::kPrivateFile, What::kWritable, wide, false},
      {link, PathTarget::kAny, What::kLink, link, true},
      {link + "/inside", PathTarget::kPrivateFile, What::kLink, link, false},
      {root_ + "/none", PathTarget::kAny, What::kUnreadable, root_ + "/none", true},
      // Cleaned first: the ".." is taken lexically, not through the link.
      {link + "/../closed//", PathTarget::kPrivateDir, std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    struct stat st {};
    const auto got = FindPathBreach(c.path, c.target, &st);
    ASSERT_EQ(got.has_value(), c.what.has_value()) << c.path;
    if (!got) {
      EXPECT_NE(st.st_ino, 0u) << c.path;  // the target's record
      continue;
    }
    EXPECT_EQ(got->what, *c.what) << c.path;
    EXPECT_EQ(got->element, c.element) << c.path;
    EXPECT_EQ(got->target, c.is_target) << c.path;
    // The record (or errno) of the element that broke the rule.
    EXPECT_EQ(got->err, got->what == What::kUnreadable ? ENOENT : 0) << c.path;
    if (got->what == What::kOwner) {
      EXPECT_EQ(got->st.st_uid, kNobody);
    }
    if (got->what == What::kWritable) {
      EXPECT_EQ(got->st.st_mode & 07777, 0777u);
    }
  }
}

TEST_F(PathRule, CheckPrivatePathPhrasesTheBreach) {
  const std::string dir = Dir("state", 0700);
  EXPECT_TRUE(CheckPrivatePath(dir, true));
  const std::string open_dir = Dir("open", 0755);
  const std::string wide = Dir("wide", 0777);
  const std::string in_wide = File("wide/f", 0600);
  struct Case {
    std::string path;
    bool dir;
    std::string message;
  } cases[] = {
      {open_dir, true, std::string(kPrivatePathMode)},
      {dir, false, std::string(kPrivatePathMode)},
      {in_wide, false, std::string(kPrivatePathOwnership)},
      {"state", true, "private path must be absolute"},
  };
  for (const auto& c : cases) {
    auto r = CheckPrivatePath(c.path, c.dir);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message) << c.path;
  }
  auto missing = CheckPrivatePath(root_ + "/none", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(ElementRule, OneRecord) {
  struct stat st {};
  st.st_mode = S_IFREG | 0755;
  EXPECT_FALSE(ElementBreach(st));
  st.st_mode = S_IFREG | 0775;
  EXPECT_EQ(ElementBreach(st), What::kWritable);
  st.st_mode = S_IFDIR | 0757;
  EXPECT_EQ(ElementBreach(st), What::kWritable);
  st.st_mode = S_IFLNK | 0777;
  EXPECT_EQ(ElementBreach(st), What::kLink);
  st.st_mode = S_IFREG | 0700;
  st.st_uid = 501;
  EXPECT_EQ(ElementBreach(st), What::kOwner);
}

}  // namespace
}  // namespace vexa::base
