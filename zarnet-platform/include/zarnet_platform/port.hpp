#pragma once
// A TCP port as people and programs write it: decimal digits, with at most one "+" in
// front, from 0 to 65535. Nothing else passes: no blanks, no sign but the one "+".
//
//   auto port = zarnet_platform::port::parse("8080");   // 8080
//   zarnet_platform::port::parse("65536");               // nothing

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarnet_platform::port {

std::optional<std::uint16_t> parse(std::string_view text);

}  // namespace zarnet_platform::port
