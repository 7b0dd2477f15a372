#pragma once
// Fixed Ed25519 keys for tests: the secret is 32 copies of one byte, so a test names
// its keys by that byte and gets the same public key on every run.

#include "zarnet_proto/keys.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace zarnet_testing {

inline zarnet_proto::keys::SigningKey test_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(seed);
  return std::move(*zarnet_proto::keys::SigningKey::from_secret_bytes(zarnet_proto::keys::Algorithm::Ed25519, secret));
}

}  // namespace zarnet_testing
