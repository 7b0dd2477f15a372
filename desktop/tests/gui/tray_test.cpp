// The tray: the item and its menu on the session bus, as a tray host reads and
// clicks them. The test plays the host and owns the watcher the item registers with.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarnet_test {
namespace {

// Reads GTK's show/hide flag, which iconifying leaves set, so that state has its own check in
// iconified().
bool visible(Page& page) { return gtk_widget_get_visible(GTK_WIDGET(page.app.window())); }

TEST(Tray, TheItemAndItsMenuAsAHostSeesThem) {
  TrayHost host;
  with_page([&](Page&) {
    ASSERT_TRUE(spin_until([&] { return !host.items().empty(); }, 10s));
    // The program runs inside the test process, so the name carries the test's own pid: with pid
    // 4321 it is "org.kde.StatusNotifierItem-4321-1".
    EXPECT_EQ(host.items()[0], fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid()));

    // GetAll answers with a tuple of one dictionary, which is why child 0 is taken before any
    // lookup. Both are references of ours, given back at the end.
    GVariant* all = host.call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                              g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    ASSERT_NE(all, nullptr);
    GVariant* properties = g_variant_get_child_value(all, 0);
    // Prints without type annotations, so a string comes out in single quotes and a boolean bare.
    // A property that is absent gives "(missing)", which fails its comparison with a readable
    // message.
    const auto text_of = [&](const char* name) {
      GVariant* value = g_variant_lookup_value(properties, name, nullptr);
      if (value == nullptr) return std::string("(missing)");
      gchar* printed = g_variant_print(value, FALSE);
      std::string out = printed;
      g_free(printed);
      g_variant_unref(value);
      return out;
    };
    EXPECT_EQ(text_of("Id"), "'main'");
    EXPECT_EQ(text_of("Title"), "'Zarnet'");
    EXPECT_EQ(text_of("Status"), "'Active'");
    EXPECT_EQ(text_of("ItemIsMenu"), "false");
    EXPECT_EQ(text_of("Menu"), "'/MenuBar'");
    EXPECT_EQ(text_of("ToolTip"), "('', [], 'Zarnet', '')");
    // With a type given, the lookup is also null when the property exists with another type.
    GVariant* pixmaps = g_variant_lookup_value(properties, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    // "@ay" hands out the byte array as a new reference instead of unpacking it, so it needs its
    // own unref.
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 32);
    // Four bytes for each pixel: 32 * 32 * 4 = 4096.
    EXPECT_EQ(g_variant_n_children(bytes), 4096u);
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);
    g_variant_unref(properties);
    g_variant_unref(all);

    // Parent 0 is the menu's root, depth -1 asks for the whole tree, and an empty name list asks
    // for all properties.
    const std::string layout = host.text("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    // Exactly the two items, enabled (the default, so not listed), no shortcut, no separator.
    EXPECT_TRUE(layout.ends_with(", (0, {'children-display': <'submenu'>}, [<(1, {'label': <'Open Zarnet'>}, @av [])>, "
                                 "<(2, {'label': <'Quit Zarnet'>}, @av [])>]))"))
        << layout;
  });
}

// Once with each watcher: the one there at the start, and one that comes after
// it went.
TEST(Tray, TheItemRegistersOncePerWatcher) {
  auto host = std::make_unique<TrayHost>();
  with_page([&](Page&) {
    const std::string item = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    for (int watcher = 0; watcher < 2; ++watcher) {
      SCOPED_TRACE(watcher);
      if (watcher == 1) {
        // The first watcher must go before the second is built: the assignment below alone would
        // create the new one while the old still held its place. The pause lets the program notice
        // the gap.
        host.reset();
        spin_for(200ms);
        host = std::make_unique<TrayHost>();
      }
      ASSERT_TRUE(spin_until([&] { return !host->items().empty(); }, 10s));
      // Leaves time for a surplus registration to arrive, which the comparison with a list of
      // exactly one item would then catch.
      spin_for(500ms);
      EXPECT_EQ(host->items(), std::vector<std::string>{item});
    }
  });
}

TEST(Tray, ThePrimaryClickAndTheOpenItemShowTheWindow) {
  TrayHost host;
  with_page([&](Page& page) {
    ASSERT_TRUE(spin_until([&] { return !host.items().empty(); }, 10s));
    // Closing only hides the window here; the program and its tray item go on, which the later
    // clicks depend on.
    gtk_window_close(page.app.window());
    spin_for(100ms);
    ASSERT_FALSE(visible(page));
    // None of these three may show the window. The wait comes before the check because a wrong
    // reaction would need the loop to run before it could be seen.
    host.item("ContextMenu", g_variant_new("(ii)", 10, 10));
    host.item("SecondaryActivate", g_variant_new("(ii)", 10, 10));
    host.item("Scroll", g_variant_new("(is)", 1, "vertical"));
    spin_for(200ms);
    EXPECT_FALSE(visible(page));
    host.item("Activate", g_variant_new("(ii)", 10, 10));
    EXPECT_TRUE(spin_until([&] { return visible(page); }, 5s));

    gtk_window_close(page.app.window());
    spin_for(100ms);
    ASSERT_FALSE(visible(page));
    // Id 1 is "Open Zarnet" in the layout checked above.
    host.click(1);
    EXPECT_TRUE(spin_until([&] { return visible(page); }, 5s));
  });
}

// False as well while the widget has no GDK window yet, so a wait for "not iconified" has to check
// more than this.
bool iconified(Page& page) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(page.app.window()));
  return window != nullptr && (gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

// Under a window manager, which iconifies windows and gives the focus.
TEST(Tray, TheOpenItemBringsBackAnIconifiedWindowWithTheFocus) {
  // Declared first, so it is destroyed last and the window is managed for the whole test.
  Child manager({"openbox", "--sm-disable"});
  std::this_thread::sleep_for(500ms);
  TrayHost host;
  with_page([&](Page& page) {
    ASSERT_TRUE(spin_until([&] { return !host.items().empty(); }, 10s));
    // The focus must have been there once, or its return at the end would prove nothing.
    ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(page.app.window()); }, 10s));
    gtk_window_iconify(page.app.window());
    ASSERT_TRUE(spin_until([&] { return iconified(page); }, 10s));
    host.click(1);
    // State and focus change through separate events, so both are asked for in the same turn.
    EXPECT_TRUE(spin_until([&] { return !iconified(page) && gtk_window_is_active(page.app.window()); }, 10s));
    EXPECT_TRUE(visible(page));
  });
}

TEST(Tray, QuitStopsTheRunnersAndExitsWithStatus0) {
  TrayHost host;
  int stops = 0;
  zarnet::AppOptions options;
  options.assets = &fixture_assets();
  options.start = {ZARNET_PROGRAM, {ZARNET_PROGRAM}};
  // Replaces the real stop with a counter; it and the host live in this scope and so outlast
  // run_app.
  options.lifecycle.stop_all = [&] { ++stops; };
  options.on_setup = [&] {
    zarnet::App::post([&] {
      ASSERT_TRUE(spin_until([&] { return !host.items().empty(); }, 10s));
      // Id 2 is "Quit Zarnet"; it is what makes run_app return.
      host.click(2);
    });
  };
  EXPECT_EQ(run_app(std::move(options)), 0);
  // Quit stops them, and so does the exit that follows, which finds none left.
  EXPECT_EQ(stops, 2);
}

}  // namespace
}  // namespace zarnet_test
