#include "internal/base/encoding.h"

#include <gtest/gtest.h>

namespace vexa::base {
namespace {

TEST(Encoding, Rfc4648Vectors) {
  const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* std64[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  const char* url64[] = {"", "Zg", "Zm8", "Zm9v", "Zm9vYg", "Zm9vYmE", "Zm9vYmFy"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(Base64(std::string_view(plain[i])), std64[i]);
    EXPECT_EQ(Base64URL(std::string_view(plain[i])), url64[i]);
    EXPECT_EQ(AsText(*DecodeBase64(std64[i])), plain[i]);
    EXPECT_EQ(AsText(*DecodeBase64URL(url64[i])), plain[i]);
  }
  EXPECT_EQ(Base64URL(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(Hex(std::string("\x00\xab\xff", 3)), "00abff");
}

TEST(Encoding, DecodersAreStrict) {
  for (const char* bad : {"Zg=", "Zg", "Zh==", "Zm9v\n", "Z===", "Zm8=Zm8="}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
  for (const char* bad : {"Zg==", "Zh", "Z", "+/8", "Zm9v "}) {
    EXPECT_FALSE(DecodeBase64URL(bad)) << bad;
  }
  EXPECT_FALSE(DecodeHex("abc"));
  EXPECT_FALSE(DecodeHex("zz"));
}

}  // namespace
}  // namespace vexa::base
