#include "zarnet_platform/random.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace zarnet_platform {
namespace {

TEST(RandomBytes, FillsEveryByteAndDiffersBetweenCalls) {
  std::array<std::uint8_t, 16> a{};
  std::array<std::uint8_t, 16> b{};
  ASSERT_TRUE(random_bytes(a).has_value());
  ASSERT_TRUE(random_bytes(b).has_value());
  EXPECT_NE(a, b);  // equal by chance once in 2^128

  // More than one getrandom call may be needed; every byte must still be written.
  std::vector<std::uint8_t> large(40 << 20, 0);
  ASSERT_TRUE(random_bytes(large).has_value());
  const auto zeros = std::count(large.begin() + (large.size() - 4096), large.end(), 0);
  EXPECT_LT(zeros, 100);  // about 16 expected in the last 4 KiB
}

TEST(RandomBytes, AcceptsAnEmptyBuffer) { EXPECT_TRUE(random_bytes({}).has_value()); }

}  // namespace
}  // namespace zarnet_platform
