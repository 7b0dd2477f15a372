#include "zarnet_proto/keys.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <botan/bigint.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/ed25519.h>
#include <botan/pubkey.h>
#include <botan/secmem.h>
#include <botan/system_rng.h>

#include "sha256.hpp"

namespace zarnet_proto::keys {
namespace {

constexpr std::size_t secret_size = 32;

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, 32> p256_order{
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51,
};

[[noreturn]] void signature_failed() {
  std::fputs("signature operation failed\n", stderr);
  std::abort();
}

const Botan::EC_Group& p256_group() {
  static const Botan::EC_Group group("secp256r1");
  return group;
}

const Botan::BigInt& p256_n() {
  static const Botan::BigInt n(p256_order.data(), p256_order.size());
  return n;
}

const Botan::BigInt& p256_half_n() {
  static const Botan::BigInt half = p256_n() >> 1;
  return half;
}

// 1 <= d < n for a 32-byte big-endian d, decided without a branch or an index that
// depends on d: the borrow out of d - n says d < n, the OR of all bytes says d != 0.
bool p256_secret_in_range(std::span<const std::uint8_t, 32> d) {
  std::uint32_t borrow = 0;
  std::uint32_t any = 0;
  for (std::size_t i = d.size(); i-- > 0;) {
    const std::uint32_t diff = std::uint32_t{d[i]} - std::uint32_t{p256_order[i]} - borrow;
    borrow = diff >> 31;
    any |= d[i];
  }
  const std::uint32_t nonzero = (any + 0xFF) >> 8;
  return (borrow & nonzero) == 1;
}

}  // namespace

struct SigningKey::Secret {
  // Botan keeps the key material in secure_vector storage, which is zeroed when freed.
  std::unique_ptr<Botan::Ed25519_PrivateKey> ed25519;
  std::unique_ptr<Botan::ECDSA_PrivateKey> p256;
};

std::int32_t signature_algorithm(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::Ed25519: return 1;
    case Algorithm::P256: return 2;
  }
  std::abort();
}

PublicKey::PublicKey(Algorithm algorithm, std::span<const std::uint8_t> bytes)
    : algorithm_(algorithm), size_(static_cast<std::uint8_t>(bytes.size())) {
  if (bytes.size() != (algorithm == Algorithm::Ed25519 ? 32U : 33U)) signature_failed();
  std::ranges::copy(bytes, bytes_.begin());
}

std::vector<std::uint8_t> PublicKey::to_bytes() const {
  return {bytes_.begin(), bytes_.begin() + size_};
}

SigningKey::SigningKey(std::unique_ptr<const Secret> secret, PublicKey public_key)
    : secret_(std::move(secret)), public_key_(public_key) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

std::expected<SigningKey, error::Error> SigningKey::from_secret_bytes(
    Algorithm algorithm, std::span<const std::uint8_t> secret) {
  if (secret.size() != secret_size) return std::unexpected(error::Error::InvalidKey{});
  const std::span<const std::uint8_t, secret_size> bytes(secret.data(), secret_size);
  try {
    auto owned = std::make_unique<Secret>();
    switch (algorithm) {
      case Algorithm::Ed25519: {
        const Botan::secure_vector<std::uint8_t> seed(bytes.begin(), bytes.end());
        owned->ed25519 = std::make_unique<Botan::Ed25519_PrivateKey>(seed);
        const std::vector<std::uint8_t> pub = owned->ed25519->get_public_key();
        PublicKey public_key(algorithm, pub);
        return SigningKey(std::move(owned), public_key);
      }
      case Algorithm::P256: {
        // Botan would draw a fresh random key for d = 0, so the range check must come first.
        if (!p256_secret_in_range(bytes)) return std::unexpected(error::Error::InvalidKey{});
        const Botan::BigInt d(bytes.data(), bytes.size());
        owned->p256 = std::make_unique<Botan::ECDSA_PrivateKey>(Botan::system_rng(), p256_group(), d);
        const std::vector<std::uint8_t> pub =
            owned->p256->public_point().encode(Botan::PointGFp::COMPRESSED);
        PublicKey public_key(algorithm, pub);
        return SigningKey(std::move(owned), public_key);
      }
    }
  } catch (const std::exception&) {
    // Botan's text could describe the secret; the kind says enough.
  }
  return std::unexpected(error::Error::InvalidKey{});
}

Signature SigningKey::sign(std::string_view message) const {
  return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  if (!secret_) signature_failed();
  Signature signature{};
  try {
    if (secret_->ed25519) {
      Botan::PK_Signer signer(*secret_->ed25519, Botan::system_rng(), "Pure");
      const std::vector<std::uint8_t> out =
          signer.sign_message(message.data(), message.size(), Botan::system_rng());
      if (out.size() != signature.size()) signature_failed();
      std::ranges::copy(out, signature.begin());
      return signature;
    }

    // e = SHA-256(message) reduced once modulo n. The reduced value is what RFC 6979
    // seeds its nonce with, so it is handed to the signer as the prehashed input.
    const detail::Sha256 h = detail::sha256(message);
    Botan::BigInt e(h.data(), h.size());
    if (e >= p256_n()) e -= p256_n();
    std::array<std::uint8_t, 32> e_bytes{};
    Botan::BigInt::encode_1363(e_bytes.data(), e_bytes.size(), e);

    Botan::PK_Signer signer(*secret_->p256, Botan::system_rng(), "Raw(SHA-256)", Botan::IEEE_1363);
    const std::vector<std::uint8_t> out =
        signer.sign_message(e_bytes.data(), e_bytes.size(), Botan::system_rng());
    if (out.size() != signature.size()) signature_failed();

    // Low-S: of the two valid s values keep the one in the lower half of the group.
    Botan::BigInt s(out.data() + 32, 32);
    if (s > p256_half_n()) s = p256_n() - s;
    std::copy_n(out.begin(), 32, signature.begin());
    Botan::BigInt::encode_1363(signature.data() + 32, 32, s);
    return signature;
  } catch (const std::exception&) {
    signature_failed();
  }
}

}  // namespace zarnet_proto::keys
