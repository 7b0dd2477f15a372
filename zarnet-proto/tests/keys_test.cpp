/*
 * Checks signing keys against published vectors, against the limits of valid secrets and against
 * Botan's own verifier. The helpers turn hex into keys and results back into hex, so that expected
 * values can stand as text. Signatures are compared byte for byte, which works because signing the
 * same message twice must give the same bytes. For P-256 the tests also require the low-S form and
 * fixed-width r and s. Random inputs come from a fixed seed, so a failure can be repeated.
 */
#include "zarnet_proto/keys.hpp"

#include <random>
#include <string>
#include <vector>

#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/ed25519.h>
#include <botan/hex.h>
#include <botan/pubkey.h>
#include <gtest/gtest.h>

namespace zarnet_proto::keys {
namespace {

std::vector<std::uint8_t> unhex(std::string_view hex) { return Botan::hex_decode(std::string(hex)); }
std::string hex(std::span<const std::uint8_t> bytes) {
  return Botan::hex_encode(bytes.data(), bytes.size(), false);
}

// Meant for secrets known to be valid; the tests of refused secrets call from_secret_bytes
// themselves to see the error.
SigningKey key(Algorithm algorithm, std::string_view secret_hex) {
  auto key = SigningKey::from_secret_bytes(algorithm, unhex(secret_hex));
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

struct Ed25519Vector {
  std::string_view secret, public_key, message, signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
constexpr Ed25519Vector rfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, MatchesRfc8032Vectors) {
  for (const auto& v : rfc8032) {
    SCOPED_TRACE(v.public_key);
    const SigningKey k = key(Algorithm::Ed25519, v.secret);
    // The public key is compared first, which separates a wrong key derivation from a wrong
    // signature.
    EXPECT_EQ(hex(k.public_key().to_bytes()), v.public_key);
    EXPECT_EQ(hex(k.sign(unhex(v.message))), v.signature);
  }
}

// RFC 6979, appendix A.2.5, with SHA-256.
constexpr std::string_view rfc6979_secret =
    "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";

TEST(P256, MatchesRfc6979VectorsInLowSForm) {
  const SigningKey k = key(Algorithm::P256, rfc6979_secret);
  // The public key is in compressed form: 03 says that y is odd, and the 32 bytes of x follow.
  EXPECT_EQ(hex(k.public_key().to_bytes()),
            "0360fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");

  // The published s of "sample" is above n/2, so the low-S form is n - s.
  EXPECT_EQ(hex(k.sign(std::string_view("sample"))),
            "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
            "0834e36ad29a83bf2bc9385e491d6099c8fdf9d1ed67aa7ea5f51f93782857a9");
  // Here s starts with 01, already below n/2, so it stays as published.
  EXPECT_EQ(hex(k.sign(std::string_view("test"))),
            "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
            "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083");
}

// A message whose SHA-256 (ffffffffe550...) is not below the group order n. RFC 6979 seeds
// the nonce with the hash reduced modulo n; a signer that seeds it with the raw hash makes
// a valid signature with different bytes. The expected bytes come from @noble/curves.
constexpr std::string_view high_hash_message = "high hash c00001560491340";

TEST(P256, ReducesAHashAboveTheOrderBeforeDerivingTheNonce) {
  const SigningKey k = key(Algorithm::P256, rfc6979_secret);
  EXPECT_EQ(hex(k.sign(high_hash_message)),
            "52aff930b6bf8ba6bd470933b20b21af1c16d64bfbe1e352b6508115e7ecc04f"
            "6774a87e03aca3688cafb7523c30dfbafedabd6c98360e6e18cdbd50b7c025fe");
}

struct SecretCase {
  Algorithm algorithm;
  std::string_view secret;
};

TEST(SigningKey, RejectsInvalidSecrets) {
  // The cases below hold string_views into this string, so it has to outlive them.
  const std::string zeros(64, '0');
  // The length cases lie one byte either side of 32, besides the empty secret. A P-256 secret must
  // also be from 1 to n - 1, so zero, n, n + 1 and larger values are refused. Ed25519 has no such
  // range.
  const SecretCase cases[] = {
      {Algorithm::Ed25519, ""},
      {Algorithm::Ed25519, std::string_view(zeros).substr(0, 62)},  // 31 bytes
      {Algorithm::Ed25519, "000000000000000000000000000000000000000000000000000000000000000000"},
      {Algorithm::P256, ""},
      {Algorithm::P256, "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f67"},
      {Algorithm::P256, "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f672100"},
      {Algorithm::P256, zeros},
      {Algorithm::P256, "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"},  // n
      {Algorithm::P256, "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552"},
      {Algorithm::P256, "ffffffff00000001000000000000000000000000000000000000000000000000"},
      {Algorithm::P256, "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    const auto k = SigningKey::from_secret_bytes(c.algorithm, unhex(c.secret));
    ASSERT_FALSE(k.has_value());
    // Wrong length and wrong range give the same error, so callers can't tell them apart.
    EXPECT_EQ(k.error(), error::Error::InvalidKey{});
    EXPECT_EQ(k.error().message(), "key bytes are invalid for this algorithm");
  }
}

TEST(SigningKey, AcceptsTheEdgesOfTheRange) {
  // The last P-256 secret ends in 52, above the 51 that ends n, but starts with fe, below ff. It
  // is valid, so a range check must compare from the most significant byte and not byte by byte on
  // its own.
  const SecretCase cases[] = {
      {Algorithm::Ed25519, "0000000000000000000000000000000000000000000000000000000000000000"},
      {Algorithm::Ed25519, "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
      {Algorithm::P256, "0000000000000000000000000000000000000000000000000000000000000001"},
      {Algorithm::P256, "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"},  // n - 1
      {Algorithm::P256, "feffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    const auto k = SigningKey::from_secret_bytes(c.algorithm, unhex(c.secret));
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->algorithm(), c.algorithm);
    const auto pub = k->public_key().to_bytes();
    if (c.algorithm == Algorithm::P256) {
      ASSERT_EQ(pub.size(), 33U);
      // A compressed point starts with 2 for an even y or 3 for an odd one, followed by 32 bytes
      // of x.
      EXPECT_TRUE(pub[0] == 2 || pub[0] == 3);
    } else {
      EXPECT_EQ(pub.size(), 32U);
    }
  }
  // 1·G is the generator itself.
  EXPECT_EQ(hex(key(Algorithm::P256, "0000000000000000000000000000000000000000000000000000000000000001")
                    .public_key()
                    .to_bytes()),
            "036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
}

// These numbers are written into signed headers, where 58 01 stands for Ed25519. Changing one
// would change header bytes and with them event ids.
TEST(SigningKey, NamesItsWireAlgorithm) {
  EXPECT_EQ(signature_algorithm(Algorithm::Ed25519), 1);
  EXPECT_EQ(signature_algorithm(Algorithm::P256), 2);
}

// Rebuilds the public key from its exported bytes and verifies with Botan, so the export format is
// tested along with the signature.
bool botan_verifies(const SigningKey& k, std::span<const std::uint8_t> message, const Signature& sig) {
  const auto pub = k.public_key().to_bytes();
  if (k.algorithm() == Algorithm::Ed25519) {
    const Botan::Ed25519_PublicKey key(pub);
    // "Pure" selects plain Ed25519, which signs the message itself and not a hash of it.
    Botan::PK_Verifier verifier(key, "Pure");
    return verifier.verify_message(message.data(), message.size(), sig.data(), sig.size());
  }
  const Botan::EC_Group group("secp256r1");
  // OS2ECP turns the 33-byte compressed form back into a curve point.
  const Botan::ECDSA_PublicKey key(group, group.OS2ECP(pub));
  // IEEE_1363 means r and s side by side at fixed width, 64 bytes for this curve, in place of a
  // DER structure.
  Botan::PK_Verifier verifier(key, "EMSA1(SHA-256)", Botan::IEEE_1363);
  return verifier.verify_message(message.data(), message.size(), sig.data(), sig.size());
}

TEST(SigningKey, SignsDeterministicallyInLowSFormForRandomKeysAndMessages) {
  // The standard fixes the output of this generator for a given seed, so each run sees the same
  // keys and messages.
  std::mt19937_64 random(20240601);
  // This is n/2 rounded down. An s above it can be replaced by n - s, which is also valid;
  // accepting just the lower one leaves a single form.
  const auto half_n = unhex("7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8");
  for (const Algorithm algorithm : {Algorithm::Ed25519, Algorithm::P256}) {
    for (int round = 0; round < 24; ++round) {
      std::vector<std::uint8_t> secret(32);
      for (auto& b : secret) b = static_cast<std::uint8_t>(random());
      if (round == 1) secret[0] = 0;  // a secret with a leading zero byte is still 32 bytes
      const auto k = SigningKey::from_secret_bytes(algorithm, secret);
      // A random 32-byte value is at or above n with a chance of about one in 2^32, and the fixed
      // seed makes the outcome the same on each run.
      ASSERT_TRUE(k.has_value());

      // Lengths run from 0 to 199, so an empty message is possible.
      std::vector<std::uint8_t> message(random() % 200);
      for (auto& b : message) b = static_cast<std::uint8_t>(random());
      // Round 0 replaces the random message with the one whose hash is above n, so that case is
      // verified with a second key too.
      if (round == 0) message.assign(high_hash_message.begin(), high_hash_message.end());

      const Signature first = k->sign(message);
      EXPECT_EQ(first, k->sign(message));
      EXPECT_TRUE(botan_verifies(*k, message, first));
      if (algorithm == Algorithm::P256) {
        // Bytes 32 to 63 are s. Vectors compare lexicographically, which for big-endian numbers of
        // equal length is the numeric order.
        const std::vector<std::uint8_t> s(first.begin() + 32, first.end());
        EXPECT_LE(s, half_n) << hex(first);
      }
    }
  }
}

TEST(P256, KeepsLeadingZeroBytesOfRAndS) {
  const SigningKey k = key(Algorithm::P256, rfc6979_secret);
  bool short_r = false;
  bool short_s = false;
  // About one r in 256 starts with a zero byte, and about one s in 128 because low-S halves its
  // range. 20000 tries are ample, and the loop ends once both have been seen.
  for (int i = 0; i < 20000 && !(short_r && short_s); ++i) {
    const std::string message = std::to_string(i);
    const Signature sig = k.sign(std::string_view(message));
    // Verification is kept for the signatures with a leading zero. If such a byte were dropped,
    // the rest would shift and the check would fail.
    if (sig[0] != 0 && sig[32] != 0) continue;
    short_r |= sig[0] == 0;
    short_s |= sig[32] == 0;
    EXPECT_TRUE(botan_verifies(k, std::span(reinterpret_cast<const std::uint8_t*>(message.data()),
                                            message.size()),
                               sig));
  }
  EXPECT_TRUE(short_r);
  EXPECT_TRUE(short_s);
}

TEST(SigningKey, MovesWithoutLosingItsKey) {
  SigningKey a = key(Algorithm::Ed25519, rfc8032[0].secret);
  SigningKey b = std::move(a);
  EXPECT_EQ(hex(b.sign(std::string_view())), rfc8032[0].signature);
}

}  // namespace
}  // namespace zarnet_proto::keys
