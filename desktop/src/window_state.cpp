/*
 * Keeps the window's size, position and flags between runs, as a JSON object under the window's
 * label. Loading answers with no state when the file is absent, too large, malformed or without a
 * usable size, so the caller needs no error handling. Saving reports its errors, and replaces the
 * old file only after the new one is fully written.
 */
#include "zarnet/window_state.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "zarnet/config.hpp"
#include "zarnet_platform/json.hpp"

namespace zarnet {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The file this program writes holds a few numbers; any other program of the user may
// write it too, so a larger one is no state, never read whole.
constexpr std::size_t max_window_state_bytes = 64 << 10;

std::optional<WindowState> load_window_state(const fs::path& folder) {
  std::ifstream in(folder / window_state_file, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra byte tells a full file from one too large: 65536 bytes are accepted, while 65537 or
  // more fill the buffer and are refused.
  std::string text(max_window_state_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer makes read() set the fail bit, so the count of bytes decides,
  // not the stream's state.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > max_window_state_bytes) return std::nullopt;
  const auto read = zarnet_platform::json::parse(text);
  if (!read) return std::nullopt;
  const Json& all = *read;
  if (!all.is_object() || !all.contains(config::window.label)) return std::nullopt;
  const Json& w = all[std::string(config::window.label)];
  // Gives nothing for a missing key, 1.5, "3" or 100001. The range is checked on 64 bits, before
  // the cast to int could cut the value.
  const auto integer = [&](const char* key) -> std::optional<int> {
    if (!w.is_object() || !w.contains(key) || !w[key].is_number_integer()) return std::nullopt;
    const auto value = w[key].get<std::int64_t>();
    if (value < -100000 || value > 100000) return std::nullopt;
    return static_cast<int>(value);
  };
  // A missing or mistyped flag takes its default and does not cost the user the saved size.
  const auto flag = [&](const char* key, bool otherwise) {
    return w.is_object() && w.contains(key) && w[key].is_boolean() ? w[key].get<bool>() : otherwise;
  };
  const auto width = integer("width");
  const auto height = integer("height");
  if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  WindowState state;
  state.width = *width;
  state.height = *height;
  state.x = integer("x");
  state.y = integer("y");
  // A position counts only as a pair; x without y is dropped, and the size is still used.
  if (!state.x || !state.y) state.x = state.y = std::nullopt;
  state.maximized = flag("maximized", false);
  state.decorated = flag("decorated", true);
  state.fullscreen = flag("fullscreen", false);
  return state;
}

std::expected<void, Error> save_window_state(const fs::path& folder, const WindowState& state) {
  Json w{{"width", state.width},         {"height", state.height},       {"maximized", state.maximized},
         {"decorated", state.decorated}, {"fullscreen", state.fullscreen}};
  if (state.x && state.y) {
    w["x"] = *state.x;
    w["y"] = *state.y;
  }
  const Json all{{std::string(config::window.label), w}};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error{error::Kind::WindowState, ec.message()});
  const fs::path file = folder / window_state_file;
  // In the same folder as the target, so that the rename stays on one file system and a reader
  // finds either the old content or the new.
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << all.dump();
    // Closing flushes the buffer, so a write that fails late, as on a full disk, shows in the
    // stream before the rename.
    out.close();
    if (!out) return std::unexpected(Error{error::Kind::WindowState, "cannot write " + tmp.filename().string()});
  }
  fs::rename(tmp, file, ec);
  if (ec) return std::unexpected(Error{error::Kind::WindowState, ec.message()});
  return {};
}

}  // namespace zarnet
