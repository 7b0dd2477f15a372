#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "zarnet_proto/error.hpp"

namespace zarnet_proto::keys {

// Which curve a key is on. Not a wire value: the wire names algorithms by
// signature_algorithm().
enum class Algorithm : std::uint8_t { Ed25519, P256 };

// Ed25519: R then S. P-256: r then s, each 32 big-endian bytes, s in the lower half.
using Signature = std::array<std::uint8_t, 64>;

// The envelope's SignatureAlgorithm number: 1 for Ed25519, 2 for ECDSA P-256 with SHA-256.
std::int32_t signature_algorithm(Algorithm algorithm);

// The public half of a signing key: 32 bytes for Ed25519, the 33-byte compressed SEC1
// point for P-256.
class PublicKey {
 public:
  Algorithm algorithm() const { return algorithm_; }
  std::vector<std::uint8_t> to_bytes() const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  friend class SigningKey;
  PublicKey(Algorithm algorithm, std::span<const std::uint8_t> bytes);

  Algorithm algorithm_;
  std::uint8_t size_;
  std::array<std::uint8_t, 33> bytes_{};
};

// A private key that signs events and connection proofs. It owns its secret, which is
// wiped when the key is destroyed; the key is neither copyable nor printable, and this
// library never writes the secret out. Any number of threads may sign with one key.
class SigningKey {
 public:
  // Fails with InvalidKey unless the secret is 32 bytes and, for P-256, a big-endian
  // integer in [1, n-1]. Every 32-byte Ed25519 seed is accepted.
  static std::expected<SigningKey, error::Error> from_secret_bytes(
      Algorithm algorithm, std::span<const std::uint8_t> secret);

  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  Algorithm algorithm() const { return public_key_.algorithm(); }
  const PublicKey& public_key() const { return public_key_; }

  // Deterministic: one key and one message always give the same signature. Ed25519 is
  // the pure form over the whole message; P-256 hashes with SHA-256 and takes its nonce
  // from RFC 6979.
  Signature sign(std::span<const std::uint8_t> message) const;
  Signature sign(std::string_view message) const;

 private:
  struct Secret;
  SigningKey(std::unique_ptr<const Secret> secret, PublicKey public_key);

  std::unique_ptr<const Secret> secret_;
  PublicKey public_key_;
};

}  // namespace zarnet_proto::keys
