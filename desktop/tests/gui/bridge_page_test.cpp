// The command bridge through the real page: what the page's client sends, what it
// gets back, and what reaches the session bus.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarnet_test {
namespace {

// Builds the script as text. Both the name and the arguments go through dump(), so quotes, blanks
// and bars in a name arrive unchanged: "set_badge" with a count of 0 becomes return await
// fixture.call("set_badge", {"count":0}). The result is an object in the form that ok() or err()
// builds.
Json call(Page& page, const std::string& command, const Json& args = Json::object()) {
  return page.js("return await fixture.call(" + Json(command).dump() + ", " + args.dump() + ")");
}

// Tests compare the whole object, so a command without a result has to give a null under "ok", and
// a missing member fails too.
Json ok(const Json& value) { return {{"ok", value}}; }
// The type is compared as well: a refusal that came as an error object instead of a plain string
// would not match.
Json err(const std::string& text) { return {{"err", text}, {"type", "string"}}; }

// The found value is given as JSON text, so a string keeps its quotes: the argument "3" is
// reported as found "3" with the quotes, the number -1 as found -1.
std::string bad_count(const std::string& found) {
  return "invalid args `count` for command `set_badge`: expected an integer from 0 to 4294967295, found " + found;
}

// The cases share one page and run in order, so each also shows that the refusals before it left
// the bridge working. Names must match exactly: a capital letter or a trailing blank makes another
// command. The count is tried at both ends of its range, 0 and 4294967295, and one step outside
// each.
TEST(BridgePage, TheTableOfCalls) {
  with_page([](Page& page) {
    const struct {
      std::string command;
      std::string args;
      Json answer;
    } cases[] = {
        {"Set_badge", R"({"count": 1})", err("Command Set_badge not found")},
        {"set_badge ", R"({"count": 1})", err("Command set_badge  not found")},
        {"set_badge", R"({"count": -1})", err(bad_count("-1"))},
        {"set_badge", R"({"count": 1.5})", err(bad_count("1.5"))},
        {"set_badge", R"({"count": "3"})", err(bad_count("\"3\""))},
        {"set_badge", R"({"count": 4294967296})", err(bad_count("4294967296"))},
        {"set_badge", R"({})", err("invalid args `count` for command `set_badge`: the argument is missing")},
        {"set_badge", R"({"count": 0})", ok(nullptr)},
        {"set_badge", R"({"count": 4294967295})", ok(nullptr)},
        {"set_start_at_login", R"({"on": 1})",
         err("invalid args `on` for command `set_start_at_login`: expected true or false, found 1")},
        {"plugin:window|close", "{}", err("command plugin:window|close is not allowed by the permission grant")},
        {"plugin:app|exit", R"({"code": 0})", err("command plugin:app|exit is not allowed by the permission grant")},
        {"plugin:autostart|enable", "{}", err("command plugin:autostart|enable is not allowed by the permission grant")},
        {"plugin:window|title", "{}", err("command plugin:window|title is not available in this program")},
        {"plugin:app|version", "{}", ok("0.3.2")},
        {"plugin:app|name", "{}", ok("Zarnet")},
        {"plugin:notification|is_permission_granted", "{}", ok(true)},
        {"key_generate", "{}", err("state `keys` of command `key_generate` is not managed by the application")},
    };
    // Each row's arguments are parsed from text here, so the numbers reach the page as written:
    // 1.5 stays a fraction and 4294967296 is not cut to 32 bits.
    for (const auto& c : cases) {
      EXPECT_EQ(call(page, c.command, Json::parse(c.args)), c.answer) << c.command << " " << c.args;
    }
  });
}

// What the bus listener has heard, as printed text. The callback and the test both take the mutex
// before they touch the list.
struct Signals {
  std::mutex mutex;
  std::vector<std::string> seen;
};

// Makes three calls but expects two signals: the refused count of -1 must leave no trace on the
// bus.
TEST(BridgePage, TheBadgeReachesTheSessionBus) {
  with_page([](Page& page) {
    // A second connection listens as any dock would.
    GDBusConnection* listener = own_session_connection();
    ASSERT_NE(listener, nullptr);
    Signals signals;
    // The sender and the path are left open, so a signal from any connection counts as long as its
    // interface and member match.
    const guint id = g_dbus_connection_signal_subscribe(
        listener, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
          auto* s = static_cast<Signals*>(data);
          // The printed text is a new allocation, copied into the list and then freed. Printing
          // keeps the types of the values, so the comparison below covers those too.
          gchar* text = g_variant_print(parameters, FALSE);
          std::lock_guard lock(s->mutex);
          s->seen.emplace_back(text);
          g_free(text);
        },
        &signals, nullptr);
    spin_for(200ms);  // the match rule reaches the bus
    EXPECT_EQ(call(page, "set_badge", {{"count", 0}}), ok(nullptr));
    EXPECT_EQ(call(page, "set_badge", {{"count", 4294967295u}}), ok(nullptr));
    EXPECT_EQ(call(page, "set_badge", {{"count", -1}}), err(bad_count("-1")));
    EXPECT_TRUE(spin_until([&] {
      std::lock_guard lock(signals.mutex);
      return signals.seen.size() >= 2;
    }, 10s));
    // Two signals have come by now. The further wait gives a third one time to arrive, which the
    // comparison of the whole list would then show.
    spin_for(200ms);
    {
      std::lock_guard lock(signals.mutex);
      // The count travels as a 64-bit integer, since 4294967295 does not fit a signed 32-bit one.
      // Zero is sent too, with the badge hidden, so that an older number goes away.
      EXPECT_EQ(signals.seen, (std::vector<std::string>{
                                  "('application://com.zarnet.desktop.desktop', {'count': <int64 0>, 'count-visible': <false>})",
                                  "('application://com.zarnet.desktop.desktop', {'count': <int64 4294967295>, "
                                  "'count-visible': <true>})"}));
    }
    // Ends the subscription while the list it writes to is still in scope; the connection is
    // released after that.
    g_dbus_connection_signal_unsubscribe(listener, id);
    g_object_unref(listener);
  });
}

// Follows the setting through off, on and off again, and checks the file behind it as well as the
// answer.
TEST(BridgePage, StartAtLoginIsSetAndReadBack) {
  with_page([](Page& page) {
    EXPECT_EQ(call(page, "start_at_login"), ok(false));
    EXPECT_EQ(call(page, "set_start_at_login", {{"on", true}}), ok(nullptr));
    EXPECT_EQ(call(page, "start_at_login"), ok(true));
    // Built from XDG_CONFIG_HOME, which must be set for this test: a null from getenv cannot make
    // a std::string.
    const std::string file = std::string(std::getenv("XDG_CONFIG_HOME")) + "/autostart/com.zarnet.desktop.desktop";
    EXPECT_EQ(run({"desktop-file-validate", file}).status, 0);
    EXPECT_EQ(call(page, "set_start_at_login", {{"on", false}}), ok(nullptr));
    EXPECT_EQ(call(page, "start_at_login"), ok(false));
    // Switching off has to remove the file; an entry that stays but is marked as disabled would
    // fail here.
    EXPECT_FALSE(std::filesystem::exists(file));
  });
}

TEST(BridgePage, TheUpdateStateAndAManualCheckWithoutAnEndpoint) {
  with_page([](Page& page) {
    // Start-up's background check has already failed quietly: the state is idle.
    EXPECT_EQ(page.js("return JSON.stringify((await fixture.call('update_state')).ok)"),
              R"({"currentVersion":"0.3.2","status":"idle","version":null,"downloaded":null,"total":null,"error":null})");
    // The listener has to be in place before the check starts, or the "checking" event could pass
    // unheard.
    page.js("await fixture.listen('update-state')");
    EXPECT_EQ(page.js("return JSON.stringify((await fixture.call('check_for_updates')).ok)"),
              R"({"currentVersion":"0.3.2","status":"error","version":null,"downloaded":null,"total":null,)"
              R"("error":"Updater does not have any endpoints set."})");
    // The command's answer and the events come separately, so the events may still be on their way
    // when the call returns.
    ASSERT_TRUE(spin_until([&] { return page.js("return fixture.events.length") == 2; }, 10s));
    EXPECT_EQ(page.js("return fixture.events.map((e) => e.payload.status)"), Json::array({"checking", "error"}));
  });
}

// Taking the link also empties the slot, so the second call gets null. A page that asks again does
// not open the same link twice.
TEST(BridgePage, TakeLinkTakesTheWaitingLinkOnce) {
  with_page([](Page& page) {
    page.app.waiting_link().put("/at/team/c/7?x=1#m");
    EXPECT_EQ(call(page, "take_link"), ok("/at/team/c/7?x=1#m"));
    EXPECT_EQ(call(page, "take_link"), ok(nullptr));
  });
}

// HOSTNAME comes first, with white space trimmed off: "  studio\n" gives "studio". Unset, empty or
// blank, it gives way to the system's host name, and if that is empty too the answer is "This
// computer".
TEST(BridgePage, ComputerName) {
  with_page([](Page& page) {
    // Zeroed, with the last byte kept back from the call, so that a name cut short still ends in a
    // null. If the call fails the buffer stays empty and the last fallback is expected.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string system = zarnet::trim_white_space(host).value_or("");
    const struct {
      std::optional<std::string> hostname;
      std::string answer;
    } cases[] = {
        {"  studio\n", "studio"},
        {std::nullopt, system.empty() ? "This computer" : system},
        {"", system.empty() ? "This computer" : system},
        {"   ", system.empty() ? "This computer" : system},
    };
    // The application runs in this same process, so a change to the environment here is what the
    // command sees. The variable is set anew for each case, and the answer must follow it each
    // time.
    for (const auto& c : cases) {
      if (c.hostname) {
        ::setenv("HOSTNAME", c.hostname->c_str(), 1);
      } else {
        ::unsetenv("HOSTNAME");
      }
      EXPECT_EQ(call(page, "computer_name"), ok(c.answer)) << c.hostname.value_or("(unset)");
    }
  });
}

// Both calls are under way before either is awaited. Promise.all keeps the order of the calls, not
// that of the answers, so the comparison holds whichever ends first; an answer given to the wrong
// call would show as swapped texts.
TEST(BridgePage, TwoAsyncCallsAtOnceAreBothAnswered) {
  with_page([](Page& page) {
    const Json both = page.js(R"js(
      return await Promise.all([fixture.call("key_load", { account: "a" }), fixture.call("key_generate", {})]);)js");
    EXPECT_EQ(both, Json::array({err("state `keys` of command `key_load` is not managed by the application"),
                                 err("state `keys` of command `key_generate` is not managed by the application")}));
  });
}

// The limit lies at 128 levels. The message and its args are two objects, so 126 arrays inside
// them make 128 and pass, while 127 make 129 and are refused. The last message holds a second
// value after a complete call, which is refused too.
TEST(BridgePage, AMessageNestedTooDeeplyIsNoCommandCall) {
  with_page([](Page& page) {
    // Posts raw text to the handler, past the page's client, because the client could not send
    // malformed messages. A refusal comes back as the text of the failure.
    const Json answers = page.js(R"js(
      const post = async (text) => {
        try {
          return await window.webkit.messageHandlers.zarnet.postMessage(text);
        } catch (failure) {
          return failure.message;
        }
      };
      const call = (levels) => '{"cmd":"plugin:app|name","args":{"x":' + "[".repeat(levels) + "]".repeat(levels) + "}}";
      return [await post(call(100000)), await post(call(127)), await post(call(126)),
              await post('{"cmd":"plugin:app|name","args":{}} {}')];)js");
    // The accepted call gives JSON text, hence the inner quotes around the name.
    EXPECT_EQ(answers, Json::array({"the message is not a command call", "the message is not a command call",
                                    "\"Zarnet\"", "the message is not a command call"}));
    // An ordinary call after the refusals shows that the bridge still answers.
    EXPECT_EQ(call(page, "plugin:app|name"), ok("Zarnet"));
  });
}

// The members are sent as b before a, and d before c. A step that sorted them by name would turn
// both around, and the comparison of texts would fail.
TEST(BridgePage, ThePagesOwnEventKeepsItsMembersInOrder) {
  with_page([](Page& page) {
    page.js("await fixture.listen('mine')");
    // Sent from the page itself, which keeps the order it writes.
    EXPECT_EQ(page.js("return await fixture.call('plugin:event|emit', {event: 'mine', payload: {b: 1, a: {d: 1, c: 2}}})"),
              ok(nullptr));
    ASSERT_TRUE(spin_until([&] { return page.js("return fixture.events.length") == 1; }, 10s));
    EXPECT_EQ(page.js("return JSON.stringify(fixture.events[0].payload)"), R"({"b":1,"a":{"d":1,"c":2}})");
  });
}

// Sends from the program's side, where the test above sends from the page.
TEST(BridgePage, AnEventReachesItsListener) {
  with_page([](Page& page) {
    page.js("await fixture.listen('open-link')");
    page.app.dispatcher().emit("main", "open-link", "/at/team/c/7");
    page.app.dispatcher().emit("main", "update-state", Json::object());  // nobody listens
    // One event is expected out of the two sent: the one without a listener must not turn up in
    // the page's list.
    ASSERT_TRUE(spin_until([&] { return page.js("return fixture.events.length") == 1; }, 10s));
    const Json event = page.js("return fixture.events[0]");
    EXPECT_EQ(event["event"], "open-link");
    EXPECT_EQ(event["payload"], "/at/team/c/7");
  });
}

// Filled by a connection filter, which GDBus runs on its own worker thread while the test reads
// from the main thread; hence the mutex.
struct Monitor {
  std::mutex mutex;
  std::vector<std::string> notifications;
};

// A filter owns the message it is given. It returns the message to pass it on, or releases it and
// returns null to drop it.
GDBusMessage* watch_notify(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0) {
    GVariant* body = g_dbus_message_get_body(message);
    const gchar* summary = nullptr;
    const gchar* text = nullptr;
    // In a Notify call the title is argument 3 and the body argument 4, counted from 0. Both
    // pointers borrow from the message, so the texts are copied into the list before the message
    // is released below.
    g_variant_get_child(body, 3, "&s", &summary);
    g_variant_get_child(body, 4, "&s", &text);
    auto* m = static_cast<Monitor*>(data);
    std::lock_guard lock(m->mutex);
    m->notifications.push_back(std::string(summary) + "|" + text);
  }
  // A monitor only listens: a call it saw is dropped here, or the connection would
  // answer it and the bus would end the monitor.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

// Tries both ways to a notification, the web Notification object and the command, and expects each
// to end in a Notify call on the bus.
TEST(BridgePage, ThePagesNotificationReachesTheNotificationServer) {
  with_page([](Page& page) {
    // Watches the bus as dbus-monitor does.
    GDBusConnection* monitor = own_session_connection();
    ASSERT_NE(monitor, nullptr);
    Monitor seen;
    // The filter goes in before the connection becomes a monitor, so the first call it is shown is
    // already recorded and dropped.
    g_dbus_connection_add_filter(monitor, watch_notify, &seen, nullptr);
    const char* rules[] = {"type='method_call',interface='org.freedesktop.Notifications',member='Notify'", nullptr};
    // From this call on the connection receives what matches the rule and can no longer send. That
    // is why it has to be one of its own and not the shared session connection.
    GVariant* became = g_dbus_connection_call_sync(
        monitor, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
        g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(became, nullptr);
    g_variant_unref(became);

    EXPECT_EQ(page.js("return Notification.permission"), "granted");
    page.js("new Notification('Hello', { body: 'from the page' })");
    EXPECT_EQ(call(page, "plugin:notification|notify", {{"options", {{"title", "Again"}, {"body", "by command"}}}}),
              ok(nullptr));
    EXPECT_TRUE(spin_until([&] {
      std::lock_guard lock(seen.mutex);
      return seen.notifications.size() >= 2;
    }, 15s));
    {
      std::lock_guard lock(seen.mutex);
      // The two notifications take different ways and may arrive in either order; sorted, "Again"
      // comes before "Hello".
      std::sort(seen.notifications.begin(), seen.notifications.end());
      EXPECT_EQ(seen.notifications, (std::vector<std::string>{"Again|by command", "Hello|from the page"}));
    }
    // Closed before the record goes out of scope, since the filter writes to it.
    g_dbus_connection_close_sync(monitor, nullptr, nullptr);
    g_object_unref(monitor);
  });
}

TEST(BridgePage, TheWindowStaysOnItsOrigin) {
  with_page([](Page& page) {
    page.js("location.href = 'mailto:someone@example.invalid'; window.open('zarnet-other://x');");
    // A refused navigation gives nothing to wait for, so the test lets some time pass and then
    // looks at where the page is.
    spin_for(300ms);
    EXPECT_EQ(page.js("return location.href"), "zarnet-app://localhost/");
    EXPECT_EQ(page.js("return fixture.ready"), true);
  });
}

TEST(BridgePage, APageOfAnotherOriginIsRefusedThroughout) {
  with_page([](Page& page) {
    // Let a page of another origin in, as if it had got past the navigation rule.
    WebKitWebView* view = page.app.web_view();
    // The handlers are kept so that they can be put back after the load. If none were found, the
    // page would be let in for another reason than the one meant here, so the test stops.
    const auto rules = block_handlers(view, "decide-policy");
    ASSERT_FALSE(rules.empty());
    // And past the watch that brings the built-in page back, for as long as the
    // commands are tried.
    ASSERT_FALSE(block_handlers(view, "load-changed").empty());
    bool loaded = false;
    // Connected after the existing load-changed handlers were blocked, so this one stays active.
    const gulong handler = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
      if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
    }), &loaded);
    webkit_web_view_load_html(view, "<p>elsewhere</p>", "http://elsewhere.invalid/");
    const bool finished = spin_until([&] { return loaded; }, 15s);
    ASSERT_TRUE(finished) << webkit_web_view_get_uri(view);
    // The handler writes to a local variable, so it goes as soon as the load is over.
    g_signal_handler_disconnect(view, handler);
    // The navigation rule is back from here on; the load-changed handlers stay blocked, so the
    // foreign page remains while the commands are tried.
    unblock_handlers(view, rules);
    EXPECT_EQ(page.js("return location.origin"), "http://elsewhere.invalid");

    // This page has no fixture client, so it posts to the handler itself. The arguments hold a
    // count, an event and a handler, so that a refusal is not owed to one of these missing.
    // "nothing" names no command, yet gets the same refusal as the others: the answer does not
    // tell a foreign page which commands exist.
    const Json answers = page.js(R"js(
      const answers = [];
      for (const cmd of ["computer_name", "take_link", "set_badge", "plugin:event|listen", "plugin:app|version", "nothing"]) {
        try {
          await window.webkit.messageHandlers.zarnet.postMessage(JSON.stringify({ cmd, args: { count: 1, event: "x", handler: 1 } }));
          answers.push("answered");
        } catch (failure) {
          answers.push(failure.message);
        }
      }
      return answers;)js");
    EXPECT_EQ(answers, Json::array({"command computer_name is not allowed from this page",
                                    "command take_link is not allowed from this page",
                                    "command set_badge is not allowed from this page",
                                    "command plugin:event|listen is not allowed from this page",
                                    "command plugin:app|version is not allowed from this page",
                                    "command nothing is not allowed from this page"}));
  });
}

}  // namespace
}  // namespace zarnet_test
