#include "zarnet/error.hpp"

#include <fmt/format.h>

namespace zarnet::error {

namespace {
constexpr bool table_in_order() {
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (static_cast<std::size_t>(kinds[i].kind) != i) return false;
  }
  return static_cast<std::size_t>(Kind::WindowState) + 1 == kinds.size();
}
static_assert(table_in_order(), "the kinds table must list every kind in declaration order");
}  // namespace

std::string Error::text() const {
  const auto& i = info(kind);
  if (detail.empty()) return std::string(i.text);
  return fmt::format("{}: {}", i.text, detail);
}

std::string Error::debug() const {
  const auto& i = info(kind);
  if (detail.empty()) return std::string(i.name);
  std::string quoted;
  quoted.reserve(detail.size() + 2);
  quoted += '"';
  for (char c : detail) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return fmt::format("{}({})", i.name, quoted);
}

}  // namespace zarnet::error
