// The program itself: its window at start, its start without a display, and its
// restart into its own file.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarnet_test {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

TEST(Restart, RunsTheProgramsFileAgainInTheSameProcess) {
  TempDir tmp;
  const fs::path copy = fs::path(tmp.path) / "zarnet";
  fs::copy_file("/proc/self/exe", copy);
  fs::permissions(copy, fs::perms::owner_all);
  const fs::path record = fs::path(tmp.path) / "record";
  const fs::path script = fs::path(tmp.path) / "script";
  std::ofstream(script) << "#!/bin/sh\necho \"$$\" > '" << record.string() << "'\nfor a; do echo \"$a\"; done >> '"
                        << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);

  Child child({copy.string(), "--gtest_filter=RestartChild.SwapsItsFileAndRestarts", "x y", "--hiddenx"},
              {"ZARNET_RESTART_SCRIPT=" + script.string()});
  ASSERT_EQ(child.wait(60s), 0);
  EXPECT_EQ(read(record), std::to_string(child.pid()) +
                              "\n--gtest_filter=RestartChild.SwapsItsFileAndRestarts\nx y\n--hiddenx\n");
}

}  // namespace
}  // namespace zarnet_test
