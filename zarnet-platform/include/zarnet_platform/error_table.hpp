#pragma once

// The shared pieces of an error type built as a table of kinds, each with a name and
// one fixed text, plus an optional detail: the platform layer's own error and the
// desktop program's. Each type's source file uses them:
//   static_assert(in_declaration_order(kinds, Kind::Last), "...");
//   std::string Error::text() const { return text_with_detail(info(kind).text, detail); }

#include <cstddef>
#include <string>
#include <string_view>

namespace zarnet_platform::error {

// `text`, followed by ": " and the detail when there is one.
std::string text_with_detail(std::string_view text, std::string_view detail);

// `name`, with the detail in quotes and parentheses when there is one (its quotes and
// backslashes escaped).
std::string debug_with_detail(std::string_view name, std::string_view detail);

// True when row i of `table` holds the kind numbered i and `last` is its final row.
template <class Table, class K>
constexpr bool in_declaration_order(const Table& table, K last) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (static_cast<std::size_t>(table[i].kind) != i) return false;
  }
  return static_cast<std::size_t>(last) + 1 == table.size();
}

}  // namespace zarnet_platform::error
