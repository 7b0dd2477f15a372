// The program itself: its window at start, its start without a display, and its
// restart into its own file.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../desktop_support.hpp"
#include "harness.hpp"

namespace zarnet_test {
namespace {

namespace fs = std::filesystem;

// The ids of the visible windows titled exactly "Zarnet".
std::vector<std::string> visible_windows() {
  const auto found = run({"xdotool", "search", "--onlyvisible", "--name", "^Zarnet$"}, 10s);
  std::vector<std::string> ids;
  std::istringstream lines(found.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

TEST(Program, HiddenMapsNoWindow) {
  Child program({ZARNET_PROGRAM, "--hidden"});
  // A shown window maps well within this time (see the cases below).
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(visible_windows().empty());
  }
  EXPECT_EQ(program.wait(0ms), std::nullopt);  // still running, in the background
}

struct ShownWindow : ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ShownWindow, AWindowOf1200By800TitledZarnet) {
  std::vector<std::string> argv{ZARNET_PROGRAM};
  argv.insert(argv.end(), GetParam().begin(), GetParam().end());
  Child program(argv);
  std::vector<std::string> ids;
  for (int i = 0; i < 300 && ids.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    ids = visible_windows();
  }
  ASSERT_EQ(ids.size(), 1u);
  const auto geometry = run({"xdotool", "getwindowgeometry", "--shell", ids[0]}, 10s);
  EXPECT_NE(geometry.out.find("WIDTH=1200\n"), std::string::npos) << geometry.out;
  EXPECT_NE(geometry.out.find("HEIGHT=800\n"), std::string::npos) << geometry.out;
  EXPECT_EQ(run({"xdotool", "getwindowname", ids[0]}, 10s).out, "Zarnet\n");
  EXPECT_EQ(program.wait(0ms), std::nullopt);
}

std::string shown_name(const ::testing::TestParamInfo<std::vector<std::string>>& info) {
  const char* names[] = {"None", "HiddenX", "HiddenUpper"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Arguments, ShownWindow,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--hiddenx"},
                                           std::vector<std::string>{"--HIDDEN"}),
                         shown_name);

TEST(Program, WithoutADisplayItSaysSoAndEndsWithStatus1) {
  const auto out = run({ZARNET_PROGRAM}, 30s, {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "Error: NoDisplay(\"no display is set\")\n");
}

// Runs in a copy of this test program, started by the case below with the
// arguments that the restart must repeat.
TEST(RestartChild, SwapsItsFileAndRestarts) {
  const char* script = std::getenv("ZARNET_RESTART_SCRIPT");
  if (script == nullptr) GTEST_SKIP() << "started by Restart.RunsTheProgramsFileAgain";
  const auto& args = program_args();
  char** argv = new char*[args.size() + 1];
  for (std::size_t i = 0; i < args.size(); ++i) argv[i] = const_cast<char*>(args[i].c_str());
  argv[args.size()] = nullptr;
  const zarnet::StartLine start = zarnet::start_line(static_cast<int>(args.size()), argv);
  with_page(
      [&](Page& page) {
        // An update replaces the program's file while it runs.
        fs::rename(script, start.path);
        page.js("fixture.call('restart_to_update'); return null");
        spin_for(20s);
        ADD_FAILURE() << "the program did not restart";
      },
      {.start = start});
}

// A copy of this program in the folder, and the script that is to take its place.
std::pair<fs::path, fs::path> program_and_script(const TempDir& tmp, const std::string& text) {
  const fs::path copy = fs::path(tmp.path) / "zarnet";
  fs::copy_file("/proc/self/exe", copy);
  fs::permissions(copy, fs::perms::owner_all);
  const fs::path script = fs::path(tmp.path) / "script";
  std::ofstream(script) << text;
  fs::permissions(script, fs::perms::owner_all);
  return {copy, script};
}

TEST(Restart, RunsTheProgramsFileAgainInTheSameProcess) {
  TempDir tmp;
  const fs::path record = fs::path(tmp.path) / "record";
  const auto [copy, script] = program_and_script(
      tmp, "#!/bin/sh\necho \"$$\" > '" + record.string() + "'\nfor a; do echo \"$a\"; done >> '" + record.string() + "'\n");

  Child child({copy.string(), "--gtest_filter=RestartChild.SwapsItsFileAndRestarts", "x y", "--hiddenx"},
              {"ZARNET_RESTART_SCRIPT=" + script.string()});
  ASSERT_EQ(child.wait(60s), 0);
  EXPECT_EQ(read(record), std::to_string(child.pid()) +
                              "\n--gtest_filter=RestartChild.SwapsItsFileAndRestarts\nx y\n--hiddenx\n");
}

// The program that a restart runs holds its standard streams and nothing else of
// the program before it.
TEST(Restart, TheNewProgramInheritsOnlyTheStandardStreams) {
  TempDir tmp;
  const auto [copy, script] = program_and_script(tmp, "#!/bin/sh\nls -l /proc/$$/fd\n");
  ::setenv("ZARNET_RESTART_SCRIPT", script.c_str(), 1);
  const auto out = run({copy.string(), "--gtest_filter=RestartChild.SwapsItsFileAndRestarts"}, 60s);
  ::unsetenv("ZARNET_RESTART_SCRIPT");
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  std::vector<std::string> held;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    // The script's own, which the shell opens itself, aside.
    if (arrow == std::string::npos || line.substr(arrow + 4) == copy.string()) continue;
    const auto blank = line.rfind(' ', arrow - 1);
    held.push_back(line.substr(blank + 1, arrow - blank - 1));
  }
  EXPECT_EQ(held, (std::vector<std::string>{"0", "1", "2"})) << out.out;
}

}  // namespace
}  // namespace zarnet_test

namespace zarnet_test {
namespace {

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
};

Geometry geometry_of(const std::string& id) {
  const auto out = run({"xdotool", "getwindowgeometry", "--shell", id}, 10s).out;
  Geometry g;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

std::string wait_for_window() {
  for (int i = 0; i < 300; ++i) {
    auto ids = visible_windows();
    if (!ids.empty()) return ids[0];
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

// Under a window manager, as on a desktop: it keeps the size hints and places windows.
TEST(ProgramWindow, ItsSizeHintsAndItsStateAcrossARestart) {
  Child manager({"openbox", "--sm-disable"});
  std::this_thread::sleep_for(500ms);
  {
    Child program({ZARNET_PROGRAM});
    const std::string id = wait_for_window();
    ASSERT_FALSE(id.empty());
    run({"xdotool", "windowsize", "--sync", id, "100", "100"}, 10s);
    std::this_thread::sleep_for(300ms);
    const Geometry small = geometry_of(id);
    EXPECT_EQ(small.width, 380);
    EXPECT_EQ(small.height, 480);
    run({"xdotool", "windowsize", "--sync", id, "900", "700"}, 10s);
    run({"xdotool", "windowmove", "--sync", id, "70", "90"}, 10s);
    std::this_thread::sleep_for(300ms);
    const Geometry moved = geometry_of(id);
    EXPECT_EQ(moved.width, 900);
    EXPECT_EQ(moved.height, 700);
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait(30s), 0);
    const auto saved = read(fs::path(std::getenv("XDG_DATA_HOME")) / "com.zarnet.desktop/.window-state.json");
    EXPECT_NE(saved.find("\"width\":900"), std::string::npos) << saved;

    Child again({ZARNET_PROGRAM});
    const std::string next = wait_for_window();
    ASSERT_FALSE(next.empty());
    std::this_thread::sleep_for(300ms);
    const Geometry restored = geometry_of(next);
    EXPECT_EQ(restored.width, 900);
    EXPECT_EQ(restored.height, 700);
    EXPECT_EQ(restored.x, moved.x);
    EXPECT_EQ(restored.y, moved.y);
    ::kill(again.pid(), SIGTERM);
    EXPECT_EQ(again.wait(30s), 0);
  }
  // Visibility is never kept: a window shown at exit stays hidden after --hidden.
  Child hidden({ZARNET_PROGRAM, "--hidden"});
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(visible_windows().empty());
  }
}

}  // namespace
}  // namespace zarnet_test
