#pragma once

// What the GUI tests share: the fixture application run in this process, its page
// driven with scripts, the main loop spun with a time limit, and child programs.
//
//   with_page([](Page& page) {
//     EXPECT_EQ(page.js("return await fixture.call('take_link')"), Json({{"ok", nullptr}}));
//   });

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarnet/app.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusNodeInfo GDBusNodeInfo;
typedef struct _GVariant GVariant;

namespace zarnet_test {

const zarnet::assets::Table& fixture_assets();

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The test process's arguments as main received them; the first call keeps them.
const std::vector<std::string>& program_args(int argc = 0, char** argv = nullptr);

// Spins the main loop until `done` answers true or the limit passes; whether it did.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s);
// Spins the main loop for that long.
void spin_for(std::chrono::milliseconds time);

struct Page {
  zarnet::App& app;
  // Runs the body of an async function in the page and answers its result as JSON
  // (null for undefined); a failure of the script fails the test and answers null.
  Json js(const std::string& body, std::chrono::milliseconds limit = 20s);
};

struct PageOptions {
  std::optional<zarnet::StartLine> start;
  std::optional<zarnet::updates::MakeUpdater> make_updater;
  std::optional<std::chrono::seconds> runner_grace;
};

// Runs the fixture application with its window shown, waits until its page has
// started, runs the body on the main loop and quits.
void with_page(const std::function<void(Page&)>& body, PageOptions options = {});

// Opens the display under the program's own name and runs an application of these
// options to its end: its exit status, or nothing when the display does not open.
std::optional<int> run_app(zarnet::AppOptions options);

struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (killed at the limit) and answers its status and output.
Output run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 30s,
           const std::vector<std::string>& unset = {});

// A started child program; killed and reaped when destroyed.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  int pid() const { return pid_; }
  // Waits for its end; its exit status, or nothing at the limit.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

// A connection of its own to the session bus, as another program on the desktop has
// (null when the bus cannot be reached); the caller unrefs it.
GDBusConnection* own_session_connection();

// A tray host of the session: it owns the watcher that the program's item registers
// with, records the items, and calls them (or their menus) from a connection of its
// own, the main loop running while it waits.
class TrayHost {
 public:
  TrayHost();
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // The bus names of the items that registered, in order.
  const std::vector<std::string>& items() const { return items_; }
  // Calls the first item and answers its reply (null on failure, which fails the test).
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters);
  // The same, the reply printed.
  std::string text(const std::string& path, const char* interface, const char* method, GVariant* parameters);
  void item(const char* method, GVariant* parameters);
  // A click on the menu item of that id, once the menu is there.
  void click(int id);

 private:
  // The call's reply, or null and the error's text.
  GVariant* attempt(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                    std::string& error);
  GDBusConnection* bus_ = nullptr;
  GDBusConnection* own_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  unsigned object_ = 0;
  unsigned name_ = 0;
  std::vector<std::string> items_;
};

// Blocks every handler connected to the instance's signal, as if what the program's
// rules there stop had got past them; the blocked ones, for unblock_handlers.
std::vector<unsigned long> block_handlers(void* instance, const char* signal);
void unblock_handlers(void* instance, const std::vector<unsigned long>& handlers);

// A fresh folder, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
};

}  // namespace zarnet_test
