/*
 * Joins an error's text or name with an optional detail; an empty detail leaves it as it is.
 */
#include "zarnet_platform/error.hpp"

#include <fmt/format.h>

namespace zarnet_platform::error {

std::string text_with_detail(std::string_view text, std::string_view detail) {
  if (detail.empty()) return std::string(text);
  return fmt::format("{}: {}", text, detail);
}

std::string debug_with_detail(std::string_view name, std::string_view detail) {
  if (detail.empty()) return std::string(name);
  std::string quoted;
  quoted.reserve(detail.size() + 2);
  quoted += '"';
  for (char c : detail) {
    // Keeps a quote in the detail from looking like the closing one: a"b comes out as "a\"b".
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return fmt::format("{}({})", name, quoted);
}

}  // namespace zarnet_platform::error
