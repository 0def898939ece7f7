/*
 * Checks length, freshness and the empty request; two equal 32-byte draws are too unlikely to
 * matter.
 */
#include "internal/crypto/random.h"

#include <gtest/gtest.h>

namespace vexa::crypto {
namespace {

TEST(RandomTest, FreshBytesOfTheRequestedLength) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(RandomBytes(0)->empty());
}

}  // namespace
}  // namespace vexa::crypto
