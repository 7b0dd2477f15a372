/*
 * Wraps OpenSSL's one-shot SHA256 so that a span of bytes gives its 32-byte digest by value.
 */
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <openssl/sha.h>

namespace zarnet_proto::detail {

using Sha256 = std::array<std::uint8_t, 32>;

inline Sha256 sha256(std::span<const std::uint8_t> data) {
  Sha256 out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

}  // namespace zarnet_proto::detail
