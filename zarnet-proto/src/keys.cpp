#include "zarnet_proto/keys.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <botan/ed25519.h>
#include <botan/pubkey.h>
#include <botan/secmem.h>
#include <botan/system_rng.h>

// The signature with a nonce of our own choosing goes through EC_KEY, which OpenSSL 3
// keeps but marks as old; its EVP interface offers no way to hand the nonce over.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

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

struct FreeBn {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct FreeCtx {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct FreePoint {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct FreeSig {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using Bn = std::unique_ptr<BIGNUM, FreeBn>;
using Ctx = std::unique_ptr<BN_CTX, FreeCtx>;
using Point = std::unique_ptr<EC_POINT, FreePoint>;
using Sig = std::unique_ptr<ECDSA_SIG, FreeSig>;

template <class T>
T checked(T made) {
  if (!made) signature_failed();
  return made;
}

// A number that takes part in arithmetic with secrets: OpenSSL then picks its
// constant-time paths.
Bn secret_bn() {
  Bn b(checked(BN_secure_new()));
  BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

// The 32 bytes of HMAC-SHA-256 under the 32-byte `key` over the parts one after
// another. The digest's own context, not EVP_MAC: the nonce takes five of these, and a
// fetched MAC costs more than the hashing.
void hmac(const std::array<std::uint8_t, 32>& key, std::initializer_list<std::span<const std::uint8_t>> parts,
          std::array<std::uint8_t, 32>& out) {
  constexpr std::size_t block = 64;
  std::array<std::uint8_t, block> pad{};
  SHA256_CTX inner, outer;
  for (std::size_t i = 0; i < block; ++i) pad[i] = static_cast<std::uint8_t>((i < key.size() ? key[i] : 0) ^ 0x36);
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad.data(), pad.size());
  for (const auto part : parts) SHA256_Update(&inner, part.data(), part.size());
  for (auto& byte : pad) byte ^= 0x36 ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad.data(), pad.size());
  SHA256_Final(out.data(), &inner);
  SHA256_Update(&outer, out.data(), out.size());
  SHA256_Final(out.data(), &outer);
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
}

// The nonce of RFC 6979 (section 3.2) for the secret x and the hash e, already
// reduced modulo n, with HMAC-SHA-256; qlen is 256 bits, so no bits are dropped.
Bn rfc6979_nonce(const std::array<std::uint8_t, 32>& x, const std::array<std::uint8_t, 32>& e, const BIGNUM* n) {
  std::array<std::uint8_t, 32> v, k;
  v.fill(0x01);
  k.fill(0x00);
  constexpr std::uint8_t zero[1] = {0x00}, one[1] = {0x01};
  hmac(k, {v, zero, x, e}, k);
  hmac(k, {v}, v);
  hmac(k, {v, one, x, e}, k);
  hmac(k, {v}, v);
  Bn nonce = secret_bn();
  while (true) {
    hmac(k, {v}, v);
    if (!BN_bin2bn(v.data(), static_cast<int>(v.size()), nonce.get())) signature_failed();
    if (!BN_is_zero(nonce.get()) && BN_cmp(nonce.get(), n) < 0) break;
    hmac(k, {v, zero}, k);
    hmac(k, {v}, v);
  }
  OPENSSL_cleanse(v.data(), v.size());
  OPENSSL_cleanse(k.data(), k.size());
  return nonce;
}

// ECDSA with the nonce of RFC 6979 derived here and the curve arithmetic left to
// OpenSSL: r and k^-1 are worked out from the nonce, and OpenSSL's signer finishes s.
Signature sign_p256(EC_KEY* key, const std::array<std::uint8_t, 32>& d, std::span<const std::uint8_t> message) {
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const BIGNUM* n = EC_GROUP_get0_order(group);
  const Ctx ctx(checked(BN_CTX_new()));

  // e = SHA-256(message) reduced once modulo n. The reduced value is what RFC 6979
  // seeds its nonce with, and what is signed.
  const detail::Sha256 h = detail::sha256(message);
  const Bn e(checked(BN_bin2bn(h.data(), static_cast<int>(h.size()), nullptr)));
  if (BN_cmp(e.get(), n) >= 0 && BN_sub(e.get(), e.get(), n) != 1) signature_failed();
  std::array<std::uint8_t, 32> e_bytes{};
  if (BN_bn2binpad(e.get(), e_bytes.data(), static_cast<int>(e_bytes.size())) != 32) signature_failed();

  const Bn k = rfc6979_nonce(d, e_bytes, n);
  // r = x(kG) mod n, and k^-1 mod n on OpenSSL's branch-free path (k is marked
  // constant-time).
  const Point kg(checked(EC_POINT_new(group)));
  const Bn r(checked(BN_new()));
  const Bn k_inverse = secret_bn();
  if (EC_POINT_mul(group, kg.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group, kg.get(), r.get(), nullptr, ctx.get()) != 1 ||
      BN_nnmod(r.get(), r.get(), n, ctx.get()) != 1 || BN_is_zero(r.get()) ||
      BN_mod_inverse(k_inverse.get(), k.get(), n, ctx.get()) == nullptr) {
    signature_failed();
  }
  const Sig sig(checked(ECDSA_do_sign_ex(e_bytes.data(), static_cast<int>(e_bytes.size()), k_inverse.get(), r.get(), key)));
  const BIGNUM* sig_r = ECDSA_SIG_get0_r(sig.get());
  const Bn s(checked(BN_dup(ECDSA_SIG_get0_s(sig.get()))));

  // Low-S: of the two valid s values keep the one in the lower half of the group.
  const Bn half_n(checked(BN_dup(n)));
  if (BN_rshift1(half_n.get(), half_n.get()) != 1) signature_failed();
  if (BN_cmp(s.get(), half_n.get()) > 0 && BN_sub(s.get(), n, s.get()) != 1) signature_failed();
  Signature signature{};
  if (BN_bn2binpad(sig_r, signature.data(), 32) != 32 || BN_bn2binpad(s.get(), signature.data() + 32, 32) != 32) {
    signature_failed();
  }
  return signature;
}

}  // namespace

struct SigningKey::Secret {
  // Botan keeps the key material in secure_vector storage, which is zeroed when freed.
  std::unique_ptr<Botan::Ed25519_PrivateKey> ed25519;
  // OpenSSL clears the private number when the key is freed; the bytes of d, which
  // seed the nonces, are wiped here.
  EC_KEY* p256 = nullptr;
  std::array<std::uint8_t, 32> p256_d{};

  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    EC_KEY_free(p256);
    OPENSSL_cleanse(p256_d.data(), p256_d.size());
  }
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
        if (!p256_secret_in_range(bytes)) return std::unexpected(error::Error::InvalidKey{});
        owned->p256 = checked(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
        std::ranges::copy(bytes, owned->p256_d.begin());
        const EC_GROUP* group = EC_KEY_get0_group(owned->p256);
        const Ctx ctx(checked(BN_CTX_new()));
        Bn d = secret_bn();
        const Point point(checked(EC_POINT_new(group)));
        std::array<std::uint8_t, 33> pub{};
        if (!BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), d.get()) ||
            EC_KEY_set_private_key(owned->p256, d.get()) != 1 ||
            EC_POINT_mul(group, point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
            EC_KEY_set_public_key(owned->p256, point.get()) != 1 ||
            EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_COMPRESSED, pub.data(), pub.size(), ctx.get()) !=
                pub.size()) {
          signature_failed();
        }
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

    return sign_p256(secret_->p256, secret_->p256_d, message);
  } catch (const std::exception&) {
    signature_failed();
  }
}

}  // namespace zarnet_proto::keys
