#pragma once

// The window's remembered state: its size, position, maximized, decorated and
// full-screen state, never its visibility. Kept in `.window-state.json` in the
// data folder, saved when the window hides and at exit, applied before the window
// is first shown.
//
//   if (auto state = zarnet::load_window_state(folder)) apply(*state);
//   zarnet::save_window_state(folder, current);

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "zarnet/error.hpp"

namespace zarnet {

inline constexpr std::string_view window_state_file = ".window-state.json";

struct WindowState {
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// The state of the window `main`, or nothing when the file is missing or unreadable.
std::optional<WindowState> load_window_state(const std::filesystem::path& folder);

// Writes the file whole (a new file moved over the old), making the folder if needed.
std::expected<void, Error> save_window_state(const std::filesystem::path& folder, const WindowState& state);

}  // namespace zarnet
