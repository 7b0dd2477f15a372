#pragma once

// The desktop program's own error type: a closed set of kinds, each with a fixed
// text, plus an optional detail (what the failing library or system call said).

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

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

struct KindInfo {
  Kind kind;
  std::string_view name;
  std::string_view text;
};

// Every kind, in declaration order, with its name (debug form) and its text.
inline constexpr std::array<KindInfo, 9> kinds{{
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

constexpr const KindInfo& info(Kind kind) { return kinds[static_cast<std::size_t>(kind)]; }

struct Error {
  Kind kind;
  std::string detail;

  // The kind's fixed text, followed by ": " and the detail when there is one.
  std::string text() const;
  // The kind's name, with the detail in quotes and parentheses when there is one.
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace zarnet::error

namespace zarnet {
using Error = error::Error;
}  // namespace zarnet
