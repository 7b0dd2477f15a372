#include "zarnet_platform/error.hpp"

#include "zarnet_platform/error_table.hpp"

#include <fmt/format.h>

namespace zarnet_platform::error {

static_assert(in_declaration_order(kinds, Kind::Transfer),
              "the kinds table must list every kind in declaration order");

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
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return fmt::format("{}({})", name, quoted);
}

std::string Error::text() const { return text_with_detail(info(kind).text, detail); }

std::string Error::debug() const { return debug_with_detail(info(kind).name, detail); }

}  // namespace zarnet_platform::error
