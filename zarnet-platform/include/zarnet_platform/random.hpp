#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zarnet_platform/error.hpp"

namespace zarnet_platform {

// Fills `out` from the operating system's cryptographic random source. Fails with the
// Random kind when the source fails; there is no weaker fallback, so a caller never
// gets bytes that were made up.
std::expected<void, Error> random_bytes(std::span<std::uint8_t> out);

}  // namespace zarnet_platform
