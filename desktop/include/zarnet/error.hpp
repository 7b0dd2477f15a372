#pragma once

// The desktop program's own error type: a closed set of kinds, each with a fixed
// text, plus an optional detail (what the failing library or system call said).

#include "zarnet_platform/error_table.hpp"

#include <array>

namespace zarnet::error {

enum class Kind {
  NoAsset,
  Decompress,
  Random,
  NoDisplay,
  Application,
  StartAtLogin,
  Restart,
  Entry,
  WindowState,
};

// Every kind, in declaration order, with its name (debug form) and its text.
inline constexpr std::array<zarnet_platform::error::Row<Kind>, 9> kinds{{
    {Kind::NoAsset, "NoAsset", "the built-in web assets have no such file"},
    {Kind::Decompress, "Decompress", "a built-in web asset cannot be decompressed"},
    {Kind::Random, "Random", "the operating system gave no random bytes"},
    {Kind::NoDisplay, "NoDisplay", "cannot open the display"},
    {Kind::Application, "Application", "the application cannot be built"},
    {Kind::StartAtLogin, "StartAtLogin", "the start-at-login entry cannot be changed"},
    {Kind::Restart, "Restart", "the program cannot be started again"},
    {Kind::Entry, "Entry", "the program's desktop entry cannot be written"},
    {Kind::WindowState, "WindowState", "the window's state cannot be saved"},
}};

static_assert(zarnet_platform::error::in_declaration_order(kinds, Kind::WindowState),
              "the kinds table must list every kind in declaration order");

using Error = zarnet_platform::error::Detailed<Kind, kinds>;

}  // namespace zarnet::error

namespace zarnet {
using Error = error::Error;
}  // namespace zarnet
