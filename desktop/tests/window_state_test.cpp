/*
 * Checks which contents of a folder's .window-state.json load as a window state and which load as
 * nullopt. One test goes through save_window_state and back; the others write the file by hand,
 * since a saved state can't show how broken text is read. Each test works in a temporary folder of
 * its own, so no state carries over between tests.
 */
#include "zarnet/window_state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop_support.hpp"

namespace zarnet {
namespace {

namespace fs = std::filesystem;

struct Folder : zarnet_test::TempFolder {
  Folder() : TempFolder("zarnet-state") {}
};

TEST(WindowState, SavedAndLoadedWhole) {
  Folder folder;
  const fs::path data = folder.path / "data";  // made when saved
  EXPECT_EQ(load_window_state(data), std::nullopt);
  const WindowState state{900, 700, 50, 60, true, false, true};
  ASSERT_TRUE(save_window_state(data, state));
  EXPECT_EQ(load_window_state(data), state);
  const WindowState unplaced{1200, 800, std::nullopt, std::nullopt, false, true, false};
  ASSERT_TRUE(save_window_state(data, unplaced));
  EXPECT_EQ(load_window_state(data), unplaced);
}

TEST(WindowState, AFileThatSaysNothingUsableIsNoState) {
  Folder folder;
  for (const char* text : {"", "not json", "[]", R"({"other": {"width": 5, "height": 5}})", R"({"main": {"width": 5}})",
                           R"({"main": {"width": 0, "height": 5}})", R"({"main": {"width": "5", "height": 5}})",
                           R"({"main": {"width": 5, "height": 1e9}})"}) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the load below reads the file.
    std::ofstream(folder.path / ".window-state.json") << text;
    EXPECT_EQ(load_window_state(folder.path), std::nullopt) << text;
  }
  // An x without a y gives no position: 3 is dropped, while the size is kept and the absent flags
  // take their defaults.
  std::ofstream(folder.path / ".window-state.json") << R"({"main": {"width": 500, "height": 600, "x": 3}})";
  EXPECT_EQ(load_window_state(folder.path), (WindowState{500, 600, std::nullopt, std::nullopt, false, true, false}));
}

TEST(WindowState, ADeepOrLargeFileIsNoState) {
  Folder folder;
  const WindowState state{500, 600, std::nullopt, std::nullopt, false, true, false};
  const auto with = [](std::string extra) { return R"({"main": {"width": 500, "height": 600, "extra": )" + extra + "}}"; };
  // The two objects and 126 arrays are as deep as a JSON text from outside may go.
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string state_text = with("null");
  // The last two cases pad with spaces to exactly 65,536 bytes, which loads, and to 65,537, which
  // doesn't. The explicit length 5 keeps the NUL in front of "junk".
  const struct {
    std::string text;
    std::optional<WindowState> loaded;
  } cases[] = {
      {with(nested(126)), state},
      {with(nested(127)), std::nullopt},
      {with(nested(100'000)), std::nullopt},
      {state_text + std::string("\0junk", 5), std::nullopt},
      {state_text + std::string((64 << 10) - state_text.size(), ' '), state},
      {state_text + std::string((64 << 10) - state_text.size() + 1, ' '), std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(folder.path / ".window-state.json", std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(load_window_state(folder.path), c.loaded) << c.text.substr(0, 60) << " (" << c.text.size() << " bytes)";
  }
}

}  // namespace
}  // namespace zarnet
