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
    std::ofstream(folder.path / ".window-state.json") << text;
    EXPECT_EQ(load_window_state(folder.path), std::nullopt) << text;
  }
  std::ofstream(folder.path / ".window-state.json") << R"({"main": {"width": 500, "height": 600, "x": 3}})";
  EXPECT_EQ(load_window_state(folder.path), (WindowState{500, 600, std::nullopt, std::nullopt, false, true, false}));
}

}  // namespace
}  // namespace zarnet
