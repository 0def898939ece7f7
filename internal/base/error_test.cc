#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/base/result.h"

namespace vexa::base {
namespace {

struct Refusal : ErrorKind {
  explicit Refusal(int s) : status(s) {}
  int status;
};

TEST(Error, WrappingKeepsTextAndIdentityAtEveryLevel) {
  static const Error sentinel("root cause");
  Error mid = Error::Prefix("open queue: ", sentinel);
  Error top = Error::Prefix("cycle: ", mid);
  EXPECT_EQ(top.message(), "cycle: open queue: root cause");
  EXPECT_TRUE(Is(top, sentinel));
  EXPECT_TRUE(Is(top, mid));
  EXPECT_FALSE(Is(top, Error("root cause")));  // same text, different error
}

TEST(Error, AsFindsKindThroughWrapping) {
  Error kinded = Error::WithKind("refused", std::make_shared<Refusal>(429));
  Error top = Error::Prefix("post: ", kinded);
  const Refusal* r = As<Refusal>(top);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(As<SystemError>(top), nullptr);
  EXPECT_EQ(As<SystemError>(Error::FromErrno("open", ENOENT))->errnum, ENOENT);
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail("odd");
  return v / 2;
}

TEST(Result, ValueAndError) {
  auto ok = Half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "odd");
  EXPECT_EQ(bad.value_or(7), 7);
  Result<void> v;
  EXPECT_TRUE(v);
  Result<void> f = Fail("x");
  EXPECT_FALSE(f);
}

}  // namespace
}  // namespace vexa::base
