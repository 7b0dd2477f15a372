#pragma once

// Verification of minisign signatures, which update packages carry.
//
//   auto key = zarnet::minisign::PublicKey::parse(setting);        // Base64 of the .pub file
//   auto signed_version = zarnet::minisign::verify(*key, signature, package);
//
// Both the key and the signature are given as the standard Base64 of their whole
// files. A signature is accepted only when its key id is the key's, the signature
// over the data verifies (over its BLAKE2b-512 for "ED", the data itself for the
// legacy "Ed"), and the global signature over that signature and the trusted
// comment verifies too. The answer is the trusted comment's `version:` field, which
// the global signature covers; a signature without one is refused.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zarnet::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};

  static std::expected<PublicKey, std::string> parse(std::string_view base64_file);
};

// The signed version, or why the signature is refused.
std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view base64_signature_file,
                                               std::span<const std::uint8_t> data);

}  // namespace zarnet::minisign
