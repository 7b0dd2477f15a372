#pragma once

// The desktop application on GTK 3 and WebKitGTK: the window `main` with its web
// view, the built-in web assets served under zarnet-app://localhost with their
// policy, the command bridge over the web view's message channel, and a pool of
// worker threads as the asynchronous runtime (with two threads of their own for the
// runner commands, whose halts wait for their runners).
//
//   zarnet::App app({.assets = &zarnet::web_assets(), .start = zarnet::start_line(argc, argv)});
//   return app.run();
//
// Everything that touches GTK or WebKit runs on the main thread, which runs the
// event loop; other threads hand work to it with `post`. The window is created
// hidden and shown by the set-up step unless an argument is exactly `--hidden`. The
// window never leaves the program's own origin: web links and new windows open in
// the system's browser, other schemes are refused.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "zarnet/assets.hpp"
#include "zarnet/bridge.hpp"
#include "zarnet/error.hpp"
#include "zarnet/links.hpp"
#include "zarnet/system.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace zarnet {

using Clock = std::chrono::steady_clock;

// What the window's life asks of the personal runners and the update checks. Each
// does nothing while its part of the program does not exist.
struct Lifecycle {
  // Stops every personal runner; returns when all have stopped. Unset: the
  // program's own personal runners.
  std::function<void()> stop_all;
  // When the last update check began, if one has, and starting one check that
  // returns at once. Unset: the program's own update checks.
  std::function<std::optional<Clock::time_point>()> last_check;
  std::function<void()> spawn_check;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Whether the window's gaining the focus starts an update check: when none has
// begun yet, or when the last began at least 900 s ago (not in the clock's future).
bool check_on_focus(std::optional<Clock::time_point> last_check, Clock::time_point now);

struct AppOptions {
  const assets::Table* assets = nullptr;
  StartLine start;
  Lifecycle lifecycle;
  // The device keys; their commands are refused while there are none.
  keys::Keys* keys = nullptr;
  // The updater of the update checks; the build's settings by default.
  updates::MakeUpdater make_updater = updates::system_updater;
  // How long a personal runner has to end after its stop line before it is killed.
  std::chrono::seconds runner_grace = runner::halt_grace;
  // The vault of the personal runners, made at set-up; the system's by default.
  std::function<std::unique_ptr<keys::Vault>()> runner_vault = [] { return std::make_unique<keys::SystemVault>(); };
  // Called on the main thread once the set-up step has run.
  std::function<void()> on_setup;
};

// Opens the display for GTK; the error names the display that could not be opened.
std::expected<void, Error> open_display(int& argc, char**& argv);

class App final : public bridge::Host {
 public:
  explicit App(AppOptions options);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop until the application quits; its exit status.
  int run();
  // Ends the event loop with this status.
  void quit(int status);

  // Queues the work on the main loop; callable from any thread.
  static void post(std::function<void()> work);

  // Un-minimises, shows and focuses the window `main`; from any thread.
  void show();

  // Keeps the in-app link of the first `zarnet:` URL with a host for the page,
  // announces it as "open-link" and shows the window.
  void open_links(std::span<const links::Url> urls);
  // The deep-link listener: the payload is a JSON array of URL texts; anything else,
  // or any text that is no URL, is ignored.
  void on_deep_links(const bridge::Json& payload);

  GtkWindow* window() const;
  WebKitWebView* web_view() const;
  bridge::Dispatcher& dispatcher();
  WaitingLink& waiting_link();
  const std::optional<std::filesystem::path>& data_folder() const;

  // bridge::Host
  bool has_window(std::string_view label) override;
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> task) override;
  void deliver(std::string_view label, const bridge::Json& message) override;
  void set_badge(std::optional<std::uint32_t> count) override;
  std::expected<bool, std::string> start_at_login() override;
  std::expected<void, std::string> set_start_at_login(bool on) override;
  void notify(const std::string& title, const std::string& body) override;
  std::string restart() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The program: opens the display, builds the application and runs it; the exit
// status. Without a display it writes "Error: " and the error's debug form to
// standard error and answers 1.
int run_program(int argc, char** argv, const assets::Table& assets);

}  // namespace zarnet
