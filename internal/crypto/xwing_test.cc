#include "internal/crypto/xwing.h"

#include <gtest/gtest.h>

#include "internal/crypto/testdata_test_util.h"

namespace vexa::crypto {
namespace {

using testing::H;
using testing::Hx;

TEST(XWingTest, DraftVectors) {
  auto vectors = testing::ReadJson("xwing_draft_connolly_vectors.json");
  ASSERT_TRUE(vectors.is_array());
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v["seed"].get<std::string>());
    auto pk = XWingPublicKey(H(v["sk"]));
    ASSERT_TRUE(pk) << pk.error().message();
    EXPECT_EQ(Hx(*pk), v["pk"].get<std::string>());

    auto enc = XWingEncapsulateDerand(*pk, H(v["eseed"]));
    ASSERT_TRUE(enc) << enc.error().message();
    EXPECT_EQ(Hx(enc->ciphertext), v["ct"].get<std::string>());
    EXPECT_EQ(Hx(enc->shared_secret), v["ss"].get<std::string>());

    auto ss = XWingDecapsulate(H(v["sk"]), H(v["ct"]));
    ASSERT_TRUE(ss) << ss.error().message();
    EXPECT_EQ(Hx(*ss), v["ss"].get<std::string>());
  }
}

}  // namespace
}  // namespace vexa::crypto
