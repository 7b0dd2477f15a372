#pragma once

// Hexadecimal: two lower-case digits per byte when encoding; decoding takes
// either case but nothing else (no prefix, no separators, an even length).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarnet_platform/error.hpp"

namespace zarnet_platform::hex {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
std::expected<std::vector<std::uint8_t>, Error> decode(std::string_view text);

}  // namespace zarnet_platform::hex
