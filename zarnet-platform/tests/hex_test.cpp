/*
 * Checks hex encoding to lower case, decoding of either case, and the refusal of malformed text.
 */
#include "zarnet_platform/hex.hpp"

#include <gtest/gtest.h>

namespace zarnet_platform {
namespace {

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(hex::encode(std::string_view("")), "");
  // The length is given because the literal starts with a zero byte, which would otherwise end it
  // at once.
  EXPECT_EQ(hex::encode(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
}

TEST(Hex, DecodesEitherCase) {
  const auto bytes = hex::decode("00aBfF10");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x00, 0xab, 0xff, 0x10}));
  EXPECT_TRUE(hex::decode("")->empty());
}

TEST(Hex, RefusesAnythingElse) {
  // These have an odd number of characters, a character that is no hex digit, or both.
  for (const char* text : {"0", "abc", "0g", "0x00", " 00", "00 ", "0-"}) {
    const auto r = hex::decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, error::Kind::Hex);
  }
}

}  // namespace
}  // namespace zarnet_platform
