#pragma once

// Base64 of RFC 4648: the standard alphabet with padding, and the URL-safe
// alphabet without padding. Decoding is strict: it takes only the canonical
// encoding (no white space, no foreign characters, the right padding, zero bits
// after the last byte), so every byte string has exactly one accepted text.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarnet_platform/error.hpp"

namespace zarnet_platform::base64 {

// Standard alphabet ("+", "/") with "=" padding.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
std::expected<std::vector<std::uint8_t>, Error> decode(std::string_view text);

// URL- and file-safe alphabet ("-", "_"), no padding: 32 bytes give 43 characters.
std::string encode_url(std::span<const std::uint8_t> bytes);
std::string encode_url(std::string_view bytes);
std::expected<std::vector<std::uint8_t>, Error> decode_url(std::string_view text);

}  // namespace zarnet_platform::base64
