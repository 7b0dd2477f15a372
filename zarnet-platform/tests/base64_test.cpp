#include "zarnet_platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarnet_platform {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

struct Vector {
  std::string bytes;
  std::string standard;
  std::string url;
};

// RFC 4648, section 10, and bytes that differ between the two alphabets.
const Vector vectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string("\x00\x10\x83", 3), "ABCD", "ABCD"},
};

TEST(Base64, PublishedVectorsBothWays) {
  for (const auto& v : vectors) {
    EXPECT_EQ(base64::encode(v.bytes), v.standard);
    EXPECT_EQ(base64::encode_url(v.bytes), v.url);
    auto standard = base64::decode(v.standard);
    ASSERT_TRUE(standard) << v.standard;
    EXPECT_EQ(text_of(*standard), v.bytes);
    auto url = base64::decode_url(v.url);
    ASSERT_TRUE(url) << v.url;
    EXPECT_EQ(text_of(*url), v.bytes);
  }
}

TEST(Base64, ThirtyTwoBytesGiveFortyThreeUrlCharacters) {
  const std::vector<std::uint8_t> bytes(32, 0xff);
  const auto token = base64::encode_url(bytes);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("-_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
}

TEST(Base64, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const auto bytes = all.substr(0, n);
    EXPECT_EQ(text_of(*base64::decode(base64::encode(bytes))), bytes);
    EXPECT_EQ(text_of(*base64::decode_url(base64::encode_url(bytes))), bytes);
  }
}

TEST(Base64, StandardDecodingTakesOnlyTheCanonicalText) {
  const char* refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding long
      "Zh==",      // bits after the last byte
      "Zm9=",      // bits after the last byte
      "Z===",      // one character encodes no byte
      "====",      // padding only
      "Zm9v\n",    // white space
      " Zm9v",     // white space
      "Zm 9v",     // white space inside
      "-_-_",      // the other alphabet
      "Zg==Zg==",  // padding in the middle
      "Zm9v!A==",  // foreign character
  };
  for (const char* text : refused) {
    const auto r = base64::decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, error::Kind::Base64);
  }
}

TEST(Base64, UrlDecodingTakesOnlyTheCanonicalText) {
  const char* refused[] = {
      "Zg==",  // padding
      "Zh",    // bits after the last byte
      "Z",     // one character encodes no byte
      "+/+/",  // the other alphabet
      "Zm9v ", // white space
  };
  for (const char* text : refused) {
    const auto r = base64::decode_url(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, error::Kind::Base64);
  }
}

}  // namespace
}  // namespace zarnet_platform
