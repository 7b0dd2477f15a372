/*
 * Pins the exact bytes of `proof_message`: a fixed prefix, a zero byte, the community, a zero
 * byte, then the challenge.
 */
#include "zarnet_proto/proof.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zarnet_proto::proof {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Proof, IsPrefixCommunityAndChallengeBetweenZeroBytes) {
  struct Case {
    std::string_view community;
    std::string_view challenge;
    std::string_view expected;
  };
  // Explicit lengths keep the embedded zero bytes, where a plain literal would end at the first.
  const Case cases[] = {
      {"c", "\x01\x02", std::string_view("zarnet-connection-proof-v1\0c\0\x01\x02", 31)},
      {"", "", std::string_view("zarnet-connection-proof-v1\0\0", 28)},
      {"did:web:x", std::string_view("\0\xff", 2), std::string_view("zarnet-connection-proof-v1\0did:web:x\0\0\xff", 39)},
  };
  for (const auto& c : cases) {
    const auto message = proof_message(c.community, c.challenge);
    // 28 is the 26-character prefix plus two separators, so "c" with two challenge bytes gives 31.
    EXPECT_EQ(message.size(), c.community.size() + c.challenge.size() + 28);
    EXPECT_EQ(text(message), c.expected);
  }
  // A challenge held as a byte vector must give the same message as its text form.
  const std::vector<std::uint8_t> challenge{1, 2};
  EXPECT_EQ(text(proof_message("c", challenge)), cases[0].expected);
}

}  // namespace
}  // namespace zarnet_proto::proof
