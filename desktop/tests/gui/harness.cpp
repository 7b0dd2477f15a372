/*
 * Gives the GUI tests their surroundings: an application run inside the test process, scripts run
 * in its page, child processes, and a tray host on the session bus. Waiting for the page or the
 * bus goes through spin_until, which keeps the default main context turning, so callbacks arrive
 * on the waiting thread. with_page starts the application, runs the test's body from within its
 * main loop once the fixture page is ready, and quits it. The helpers for processes wait by
 * polling waitpid and do not turn the main context.
 */
#include "harness.hpp"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace zarnet_test {

namespace {

// Removes its own source after one call; the flag tells spin_until that the source is already
// gone.
gboolean wake(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Opens the display at the first call in the process. The flag is set after success, so a failed
// attempt is made again by the next test.
void ensure_display() {
  static bool opened = false;
  if (opened) return;
  int argc = 1;
  char name[] = "zarnet-gui-tests";
  char* args[] = {name, nullptr};
  char** argv = args;
  auto done = zarnet::open_display(argc, argv);
  ASSERT_TRUE(done) << done.error().text();
  opened = true;
}

}  // namespace

// The first call with arguments stores them; later calls give back the stored list, whatever they
// pass.
const std::vector<std::string>& program_args(int argc, char** argv) {
  static std::vector<std::string> args;
  if (args.empty()) {
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  }
  return args;
}

// The condition is tested before the deadline, so it is tried at least once, even with a limit of
// zero, and one that comes true in the last round still counts.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    bool woken = false;
    // Without this timer the blocking iteration could sleep until some event came. It bounds each
    // round to about 20 ms, so the condition and the deadline are looked at even when nothing
    // happens.
    const guint timer = g_timeout_add(20, wake, &woken);
    g_main_context_iteration(nullptr, TRUE);
    // A timer that has not fired must go now, as it points to a local of this round. One that has
    // fired removed itself, and its id must not be removed again.
    if (!woken) g_source_remove(timer);
  }
  return true;
}

void spin_for(std::chrono::milliseconds time) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  // The condition is the deadline itself; the extra second keeps the limit from ending the wait
  // first.
  spin_until([&] { return std::chrono::steady_clock::now() >= deadline; }, time + 1s);
}

// Runs the body as an async function, so it may use await and return. The result crosses as JSON
// text: "return 1 + 1" comes back as "2" and is parsed to a number. A script that returns nothing
// gives null, as does one that fails or runs out of time, but these two also fail the test.
Json Page::js(const std::string& body, std::chrono::milliseconds limit) {
  struct Result {
    bool done = false;
    std::string text;
    std::string error;
  };
  // On the heap because the callback may come after this function has given up. It is freed here
  // once the callback has run.
  auto* result = new Result;
  const std::string function =
      "const result = await (async () => {\n" + body + "\n})();\nreturn JSON.stringify(result === undefined ? null : result);";
  webkit_web_view_call_async_javascript_function(
      app.web_view(), function.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (value == nullptr) {
          r->error = error != nullptr ? error->message : "no value";
          g_clear_error(&error);
        } else {
          char* text = jsc_value_to_string(value);
          r->text = text;
          g_free(text);
          g_object_unref(value);
        }
        r->done = true;
      },
      result);
  if (!spin_until([&] { return result->done; }, limit)) {
    ADD_FAILURE() << "the script did not end in time: " << body;
    return nullptr;  // the result is left to the callback that may still come
  }
  std::unique_ptr<Result> owned(result);
  if (!owned->error.empty()) {
    ADD_FAILURE() << "the script failed: " << owned->error << "\n" << body;
    return nullptr;
  }
  // Parses without exceptions: text that is not JSON gives a discarded value.
  return Json::parse(owned->text, nullptr, false);
}

void with_page(const std::function<void(Page&)>& body, PageOptions options) {
  ensure_display();
  zarnet::StartLine start = options.start.value_or(zarnet::StartLine{"/proc/self/exe", {"zarnet"}});
  zarnet::App* running = nullptr;
  zarnet::AppOptions app_options;
  app_options.assets = &fixture_assets();
  app_options.start = std::move(start);
  if (options.make_updater) app_options.make_updater = *options.make_updater;
  if (options.runner_grace) app_options.runner_grace = *options.runner_grace;
  // The lambdas hold references to locals of with_page, which stay alive because app.run() is
  // called from this same function. They use `running`, which is set after the application is
  // built, so the posted task must not run before then.
  app_options.on_setup = [&] {
    zarnet::App::post([&] {
      Page page{*running};
      const bool ready = spin_until(
          [&] {
            // The page may not have loaded its script yet, so a missing fixture counts as not
            // ready. A failure reported by the fixture ends the wait at once instead of using up
            // the 30 seconds; the recorded failure then keeps the body from running.
            const Json state = page.js("return window.fixture ? [fixture.ready, fixture.failure ?? null] : [false, null]");
            if (state.is_array() && !state[1].is_null()) {
              ADD_FAILURE() << "the fixture page failed: " << state[1];
              return true;
            }
            return state.is_array() && state[0] == true;
          },
          30s);
      if (!ready) {
        ADD_FAILURE() << "the fixture page did not start in time";
      } else if (!::testing::Test::HasFailure()) {
        body(page);
      }
      // Reached on each branch above, since app.run() has to be told to return.
      running->quit(0);
    });
  };
  zarnet::App app(std::move(app_options));
  running = &app;
  app.run();
}

std::vector<unsigned long> block_handlers(void* instance, const char* signal) {
  const guint id = g_signal_lookup(signal, G_OBJECT_TYPE(instance));
  std::vector<unsigned long> blocked;
  const auto unblocked = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
  // Each handler found is blocked at once and so no longer matches the search, which ends the loop
  // when none is left. Blocks are counted by GObject, so each returned id should be unblocked
  // once.
  for (gulong handler; (handler = g_signal_handler_find(instance, unblocked, id, 0, nullptr, nullptr, nullptr)) != 0;) {
    g_signal_handler_block(instance, handler);
    blocked.push_back(handler);
  }
  return blocked;
}

void unblock_handlers(void* instance, const std::vector<unsigned long>& handlers) {
  for (auto handler : handlers) g_signal_handler_unblock(instance, handler);
}

// A connection apart from the shared one of g_bus_get_sync, so a test can close it or make it a
// monitor without disturbing the application. The caller releases it; null means that it could not
// connect.
GDBusConnection* own_session_connection() {
  return g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Gives the application's exit code, or nothing when the display did not open.
std::optional<int> run_app(zarnet::AppOptions options) {
  int argc = 1;
  char name[] = "zarnet";
  char* args[] = {name, nullptr};
  char** argv = args;
  auto opened = zarnet::open_display(argc, argv);
  if (!opened) {
    ADD_FAILURE() << opened.error().text();
    return std::nullopt;
  }
  zarnet::App app(std::move(options));
  return app.run();
}

// Runs a command to its end and collects both outputs. A command that cannot be started gives
// status 127, and one ended by a signal gives 128 plus its number, so a kill at the time limit
// shows as 137.
Output run(const std::vector<std::string>& argv, std::chrono::milliseconds limit, const std::vector<std::string>& unset) {
  int out_pipe[2];
  int err_pipe[2];
  Output output;
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return output;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // Done after the fork, so the variables vanish for the command and stay set for the tests.
    for (const auto& name : unset) ::unsetenv(name.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  auto drain = [](int fd, std::string* into) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) into->append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  };
  // Both pipes are read while the command runs. Otherwise it would block as soon as one pipe was
  // full, and would not end before the limit.
  std::thread err_reader(drain, err_pipe[0], &output.err);
  std::thread out_reader(drain, out_pipe[0], &output.out);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "killed at the time limit: " << argv[0];
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The readers end when no process holds the write ends any more; the outputs are complete only
  // after both joins.
  out_reader.join();
  err_reader.join();
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return output;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  pid_ = ::fork();
  if (pid_ == 0) {
    // putenv keeps the pointer instead of copying, which is fine here: the strings live in the
    // child's copy of the memory until exec replaces it.
    for (const auto& pair : env) ::putenv(const_cast<char*>(pair.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

Child::~Child() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Looks at least once, so a limit of zero is a plain poll. Nothing is returned while the child
// still runs; it is left running then.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

constexpr const char* watcher_xml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";

}  // namespace

// Plays the desktop's side of the tray. Registrations come in through the main context, so the
// caller has to spin before items_ fills.
TrayHost::TrayHost() {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  own_ = own_session_connection();
  node_ = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
  static const GDBusInterfaceVTable vtable{
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer data) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // The name is borrowed from the parameters and is copied here; attempt() later uses the
        // first one as the address of its calls.
        static_cast<TrayHost*>(data)->items_.emplace_back(service);
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr, nullptr, {}};
  // The object is registered before the name is requested, so whoever sees the name appear finds
  // the object behind it.
  object_ = g_dbus_connection_register_object(own_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
  name_ = g_bus_own_name_on_connection(own_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                       nullptr, nullptr, nullptr);
}

TrayHost::~TrayHost() {
  // The name goes first and the connection after the object, since both of these steps still need
  // it.
  g_bus_unown_name(name_);
  g_dbus_connection_unregister_object(own_, object_);
  g_dbus_node_info_unref(node_);
  g_object_unref(own_);
  g_object_unref(bus_);
}

// Makes one call to the first registered item, of which there must be one. The caller owns the
// value returned; null comes with the reason in `error`, and the test is not failed here, so
// click() can try again.
GVariant* TrayHost::attempt(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                             std::string& error) {
  // On the stack although the callback writes to it: the call itself gives up after 20 seconds and
  // the spin waits 25, so the callback has its turn first.
  struct Result {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
  } result;
  g_dbus_connection_call(
      own_, items_.at(0).c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000,
      nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), async, &error);
        if (error != nullptr) {
          r->error = error->message;
          g_error_free(error);
        }
        r->done = true;
      },
      &result);
  // A program still starting its web view under load may be slow to answer.
  if (!spin_until([&] { return result.done; }, 25s)) result.error = "no answer";
  error = std::move(result.error);
  return result.value;
}

// As attempt(), but a missing answer fails the test. A value returned has to be released by the
// caller.
GVariant* TrayHost::call(const std::string& path, const char* interface, const char* method, GVariant* parameters) {
  std::string error;
  GVariant* value = attempt(path, interface, method, parameters, error);
  EXPECT_NE(value, nullptr) << method << ": " << error;
  return value;
}

std::string TrayHost::text(const std::string& path, const char* interface, const char* method, GVariant* parameters) {
  GVariant* value = call(path, interface, method, parameters);
  if (value == nullptr) return {};
  gchar* printed = g_variant_print(value, FALSE);
  std::string out = printed;
  g_free(printed);
  g_variant_unref(value);
  return out;
}

// Goes through text() because that releases the answer, which is not needed here.
void TrayHost::item(const char* method, GVariant* parameters) {
  text("/StatusNotifierItem", "org.kde.StatusNotifierItem", method, parameters);
}

void TrayHost::click(int id) {
  // The menu is put on the bus on its own, a little after the item registers: a host
  // asks for it only once it answers.
  std::string error;
  EXPECT_TRUE(spin_until(
      [&] {
        // Asks for the whole menu: from the root 0, to depth -1, which means without limit, and
        // with no choice of properties. The arguments are built anew each time, since a call uses
        // them up.
        GVariant* layout = attempt("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), error);
        if (layout != nullptr) g_variant_unref(layout);
        return layout != nullptr;
      },
      20s))
      << "the menu: " << error;
  text("/MenuBar", "com.canonical.dbusmenu", "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
}

TempDir::TempDir() {
  // mkdtemp writes the final name over the X's, so the pattern has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "zarnet-gui-XXXXXX").string();
  path = ::mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  // Takes the error code form, so a folder that cannot be removed does not throw from the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace zarnet_test
