/*
 * Checks the message, the debug text and the source of protocol errors, mostly against one shared
 * table. The first test hands the table to a common helper and the second walks it again for
 * source(). The last covers quoting of special characters, which the plain texts in the table
 * don't reach.
 */
#include "zarnet_proto/error.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "zarnet_testing/error_cases.hpp"

namespace zarnet_proto::error {
namespace {

using Case = zarnet_testing::KindCase<Error>;

const std::vector<Case>& cases() {
  // Built on the first call and shared afterwards. A row holds the error, its message and its
  // debug text; payload values appear in both texts, as 65537 and 65536 do in the first row.
  static const std::vector<Case> table = {
      {Error::TooLarge{65537, 65536}, "event is 65537 bytes, more than the 65536-byte limit",
       "TooLarge { size: 65537, max: 65536 }"},
      {Error::Decode{"truncated at EventHeader.refs"},
       "header could not be decoded: truncated at EventHeader.refs",
       R"(Decode("truncated at EventHeader.refs"))"},
      {Error::NonCanonicalHeader{}, "header is not in canonical encoding", "NonCanonicalHeader"},
      {Error::UnsupportedEnvelopeVersion{2}, "envelope version 2 is not supported",
       "UnsupportedEnvelopeVersion(2)"},
      {Error::InvalidHeader{"community is empty"}, "invalid header: community is empty",
       R"(InvalidHeader("community is empty"))"},
      {Error::UnknownAlgorithm{-3}, "signature algorithm -3 is not supported", "UnknownAlgorithm(-3)"},
      {Error::UnknownKey{}, "signing key is unknown or not active", "UnknownKey"},
      {Error::AlgorithmMismatch{}, "signature algorithm does not match the signing key",
       "AlgorithmMismatch"},
      {Error::InvalidKey{}, "key bytes are invalid for this algorithm", "InvalidKey"},
      {Error::BadSignature{}, "signature does not verify", "BadSignature"},
      {Error::BodyHashMismatch{}, "body does not match the header's body hash", "BodyHashMismatch"},
      {Error::ClockSkew{-300001, 300000},
       "created_at is -300001 ms away from the server clock (limit 300000 ms)",
       "ClockSkew { skew_ms: -300001, limit_ms: 300000 }"},
      {Error::Random{}, "system random number generator failed", "Random"},
  };
  return table;
}

TEST(ProtoError, EveryKindHasItsTextAndDebugForm) {
  zarnet_testing::expect_every_kind<Error>(cases());
}

TEST(ProtoError, OnlyDecodeHasASource) {
  for (const auto& c : cases()) {
    if (c.error.kind() == Error::Kind::Decode) {
      // The source is the decoder's bare reason, without the "header could not be decoded: " that
      // message() puts in front.
      EXPECT_EQ(c.error.source(), "truncated at EventHeader.refs");
    } else {
      EXPECT_EQ(c.error.source(), std::nullopt) << c.debug;
    }
  }
}

TEST(ProtoError, DebugFormKeepsATextOnOneLine) {
  EXPECT_EQ(debug_quoted("a \"b\"\\\n\t\x01"), R"("a \"b\"\\\n\t\u{1}")");
  EXPECT_EQ(Error(Error::InvalidHeader{"x\ny"}).debug(), R"(InvalidHeader("x\ny"))");
}

}  // namespace
}  // namespace zarnet_proto::error
