/*
 * Builds an error's two strings from its kind's table entry and its detail: one uses the entry's
 * text, the other its name.
 */
#include "zarnet/error.hpp"

#include "zarnet_platform/error_table.hpp"

namespace zarnet::error {

static_assert(zarnet_platform::error::in_declaration_order(kinds, Kind::WindowState),
              "the kinds table must list every kind in declaration order");

std::string Error::text() const { return zarnet_platform::error::text_with_detail(info(kind).text, detail); }

std::string Error::debug() const { return zarnet_platform::error::debug_with_detail(info(kind).name, detail); }

}  // namespace zarnet::error
