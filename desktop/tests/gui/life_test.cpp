// The window's life: closing hides it, second starts and reopens bring it back,
// links of the zarnet scheme reach the page, an exit signal stops the runners.
#include <dirent.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarnet_test {
namespace {

namespace fs = std::filesystem;

// Asks for the widget's own flag, which hiding and showing change; a window merely covered by
// another still counts as visible.
bool visible(Page& page) { return gtk_widget_get_visible(GTK_WIDGET(page.app.window())); }

// Processes of the program's file in this test's session (on its display).
int program_processes() {
  // DISPLAY has to be set, as its value goes straight into a string. The program under test runs
  // inside the test process, whose file is another one, so only separately started copies are
  // counted.
  const std::string display = std::string("DISPLAY=") + std::getenv("DISPLAY");
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    // The link cannot be read for processes that have just ended or belong to other users; the
    // error code lets the loop skip them instead of throwing.
    const auto exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != fs::path(ZARNET_PROGRAM)) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    // The variables in environ are separated by zero bytes, hence the delimiter. The whole entry
    // is compared, so display :1 does not match :10.
    for (std::string variable; std::getline(in, variable, '\0');) count += variable == display;
  }
  return count;
}

// Runs a child to its end while this program's main loop goes on serving it.
std::optional<int> run_beside(const std::vector<std::string>& argv) {
  Child child(argv);
  std::optional<int> status;
  // Waiting with 0 ms only asks whether the child has ended, so the main loop keeps turning
  // between the questions. A second start hands its arguments to this process; a blocking wait
  // here would leave it without an answer.
  spin_until([&] {
    status = child.wait(0ms);
    return status.has_value();
  }, 30s);
  return status;
}

// Starts without showing the window, so that a window seen later was brought up by the step under
// test.
PageOptions hidden_start() {
  return {.start = zarnet::StartLine{ZARNET_PROGRAM, {ZARNET_PROGRAM, "--hidden"}}};
}

TEST(Life, ClosingTheWindowHidesItAndTheProgramStays) {
  with_page([](Page& page) {
    ASSERT_TRUE(visible(page));
    gtk_window_close(page.app.window());
    // The close request is handled by the main loop, so it needs a moment before the flag changes.
    spin_for(200ms);
    EXPECT_FALSE(visible(page));
    EXPECT_NE(page.app.window(), nullptr);
    EXPECT_EQ(page.js("return fixture.ready"), true);
    page.app.show();
    EXPECT_TRUE(visible(page));
  });
}

TEST(Life, ALinkOpenedThroughTheSystemReachesThePage) {
  with_page(
      [](Page& page) {
        EXPECT_FALSE(visible(page));
        // The listener has to be in place before the link is opened, or its event would pass
        // unseen.
        page.js("await fixture.listen('open-link')");
        EXPECT_EQ(run_beside({"gio", "open", "zarnet://team:8443/c/7?x=1#m"}), 0);
        ASSERT_TRUE(spin_until([&] { return page.js("return fixture.events.length") == 1; }, 20s));
        // The scheme gives way to "/at/" and the rest stays as it was, port, query and fragment
        // included.
        EXPECT_EQ(page.js("return fixture.events[0].payload"), "/at/team:8443/c/7?x=1#m");
        EXPECT_TRUE(visible(page));
        EXPECT_EQ(page.js("return await fixture.call('take_link')"), Json({{"ok", "/at/team:8443/c/7?x=1#m"}}));
        // Taking the link empties its place, so a second take finds null.
        EXPECT_EQ(page.js("return await fixture.call('take_link')"), Json({{"ok", nullptr}}));
        // gio may return before the program it launched has ended, so the count is waited for and
        // not just checked.
        EXPECT_TRUE(spin_until([] { return program_processes() == 0; }, 10s));

        // A second link before the page takes the first replaces it.
        EXPECT_EQ(run_beside({ZARNET_PROGRAM, "zarnet://team/first"}), 0);
        // The address of another scheme is skipped and the first zarnet link wins; the third is
        // dropped. That makes one event for this start, 3 in all, and the link taken is this one
        // because "first" was never fetched.
        EXPECT_EQ(run_beside({ZARNET_PROGRAM, "mailto:x@example.invalid", "zarnet://team/second", "zarnet://team/third"}), 0);
        ASSERT_TRUE(spin_until([&] { return page.js("return fixture.events.length") == 3; }, 20s));
        EXPECT_EQ(page.js("return await fixture.call('take_link')"), Json({{"ok", "/at/team/second"}}));
        // A start with a link that has no host opens nothing.
        EXPECT_EQ(run_beside({ZARNET_PROGRAM, "zarnet:team/c"}), 0);
        // Nothing happening cannot be waited for, so the loop gets 300 ms in which a wrongly
        // accepted link would show.
        spin_for(300ms);
        EXPECT_EQ(page.js("return await fixture.call('take_link')"), Json({{"ok", nullptr}}));
      },
      hidden_start());
}

TEST(Life, ASecondStartOnlyShowsTheWindow) {
  with_page(
      [](Page& page) {
        EXPECT_FALSE(visible(page));
        // The flag counts only for the first start: given to a second one, it does not keep the
        // window hidden.
        EXPECT_EQ(run_beside({ZARNET_PROGRAM, "--hidden"}), 0);
        EXPECT_TRUE(spin_until([&] { return visible(page); }, 10s));
        EXPECT_EQ(program_processes(), 0);
        EXPECT_EQ(page.js("return await fixture.call('take_link')"), Json({{"ok", nullptr}}));
      },
      hidden_start());
}

TEST(Life, AReopenShowsTheWindow) {
  with_page(
      [](Page& page) {
        EXPECT_FALSE(visible(page));
        // Calls the standard Activate method over the session bus, as a desktop does to reopen a
        // running application; the empty dictionary is its platform data.
        EXPECT_EQ(run_beside({"gdbus", "call", "--session", "--dest", "com.zarnet.desktop", "--object-path",
                              "/com/zarnet/desktop", "--method", "org.freedesktop.Application.Activate", "{}"}),
                  0);
        EXPECT_TRUE(spin_until([&] { return visible(page); }, 10s));
      },
      hidden_start());
}

TEST(Life, ALinkAtTheFirstStartIsKeptAndShowsTheWindow) {
  with_page(
      [](Page& page) {
        // The link outweighs --hidden on the same command line. It also waits for the page, which
        // fetches it only now.
        EXPECT_TRUE(visible(page));
        EXPECT_EQ(page.js("return await fixture.call('take_link')"), Json({{"ok", "/at/team/c/1"}}));
      },
      {.start = zarnet::StartLine{ZARNET_PROGRAM, {ZARNET_PROGRAM, "--hidden", "zarnet://team/c/1"}}});
}

TEST(Life, SigtermStopsTheRunnersAndEndsTheLoop) {
  int stops = 0;
  zarnet::AppOptions options;
  options.assets = &fixture_assets();
  options.start = {ZARNET_PROGRAM, {ZARNET_PROGRAM, "--hidden"}};
  options.lifecycle.stop_all = [&] { ++stops; };
  // Posted instead of raised during the setup, so the signal arrives when the main loop runs its
  // tasks.
  options.on_setup = [] { zarnet::App::post([] { ::raise(SIGTERM); }); };
  EXPECT_EQ(run_app(std::move(options)), 0);
  // Exactly once: an exit that ran the stop twice would fail here too.
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace zarnet_test

#include "zarnet/runner_store.hpp"

namespace zarnet_test {
namespace {

TEST(Life, TheSavedRunnersStartWithTheProgramAndGetTheirStopLineAtExit) {
  TempDir tmp;
  const fs::path record = fs::path(tmp.path) / "record";
  const fs::path script = fs::path(tmp.path) / "runner";
  std::ofstream(script) << "#!/bin/sh\necho started >> '" << record.string() << "'\nread line\necho \"got $line\" >> '"
                        << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("ZARNET_RUNNER_BIN", script.c_str(), 1);
  zarnet::keys::SystemVault vault;
  zarnet::runner::SavedSet saved;
  saved[zarnet::runner::key_of("https://chat.example", "alice").first] = {"https://chat.example", "alice", "tok",
                                                                          "0123456789abcdef0123456789abcdef"};
  // Saved before the application is set up, because the test expects the runner to be started from
  // the store without any command from the page.
  ASSERT_TRUE(zarnet::runner::save(vault, saved));

  zarnet::AppOptions options;
  options.assets = &fixture_assets();
  options.start = {ZARNET_PROGRAM, {ZARNET_PROGRAM, "--hidden"}};
  options.on_setup = [&] {
    // The signal is held back until the record exists, which means that the script has run its
    // first line; the main loop keeps turning meanwhile.
    zarnet::App::post([&] {
      spin_until([&] { return fs::exists(record); }, 10s);
      ::raise(SIGTERM);
    });
  };
  EXPECT_EQ(run_app(std::move(options)), 0);
  std::ifstream in(record);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Read straight after the run, so the program may not return before its runner has written the
  // last line. A second start of the runner would add another "started".
  EXPECT_EQ(text, "started\ngot stop\n");
}

}  // namespace
}  // namespace zarnet_test
