/*
 * Checks base64 encoding against fixed vectors, covering padding and the + and / characters, and
 * that decoding rejects malformed input with nullopt.
 */
#include "shared/base/base64.h"

#include <gtest/gtest.h>

namespace wirelark {
namespace {

TEST(Base64, EncodesAndDecodesStrictly) {
  EXPECT_EQ(base64::encode(""), "");
  EXPECT_EQ(base64::encode("f"), "Zg==");
  EXPECT_EQ(base64::encode("fo"), "Zm8=");
  EXPECT_EQ(base64::encode("foo"), "Zm9v");
  EXPECT_EQ(base64::encode(std::string("\xfb\xff", 2)), "+/8=");
  EXPECT_EQ(base64::decode("Zm9vYg=="), "foob");
  EXPECT_EQ(base64::decode(""), "");
  // Each must fail: a bad length, whitespace, a newline, too much padding, leftover bits, padding
  // in the middle, and URL-safe characters.
  for (const char* bad : {"Zm9", "Zm 9v", "Zm9v\n", "Z===", "Zh==", "Zm=v", "Zm-_"}) {
    EXPECT_EQ(base64::decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace wirelark
