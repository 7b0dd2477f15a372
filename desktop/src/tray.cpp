/*
 * Shows the program's icon and a two-item menu in the desktop's tray, over the session bus. The
 * constructor exports the item and the menu, then asks for a bus name and watches for the tray's
 * watcher; both answers come later through GLib's main context, in either order, and register_item
 * acts once both are there. Clicks come back as bus calls or menu signals and end in the
 * TrayActions functions. GLib holds raw pointers into Impl, so the destructor must withdraw the
 * registrations before Impl goes.
 */
#include "zarnet/tray.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <fmt/format.h>

#include "zarnet/config.hpp"

namespace zarnet {

namespace {

// Registration passes only a bus name, so the watcher looks for the item at this conventional
// path; another path would not be found.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
// Serves both as the bus name and as the interface name in the registration call.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// The signatures here must agree with the values on_property builds, because a host decodes them
// by type.
constexpr const char* introspection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The default icon as the item's pixmap: ARGB32 in network byte order.
GVariant* icon_pixmaps() {
  const auto& rgba = config::default_icon();
  // The loop moves alpha from last to first in each group of four: 11 22 33 44 becomes 44 11 22
  // 33. The icon's length must be a multiple of 4.
  std::string argb(rgba.size(), '\0');
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    argb[i] = static_cast<char>(rgba[i + 3]);
    argb[i + 1] = static_cast<char>(rgba[i]);
    argb[i + 2] = static_cast<char>(rgba[i + 1]);
    argb[i + 3] = static_cast<char>(rgba[i + 2]);
  }
  // The bytes are copied into the variant, so argb may go at the end of this function.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* pixmap = g_variant_new("(ii@ay)", config::icon_size, config::icon_size, bytes);
  // Each variant here starts with a floating reference that its container takes over; the caller
  // gets the outer array the same way, and nothing needs an unref.
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
}

// The element type must be named, as an empty array has no element to take it from.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Sits on the heap behind impl_, so the pointers handed to GLib keep pointing at it.
struct Tray::Impl {
  TrayActions actions;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Zero in this id and the two below means nothing was set up, and the destructor passes over it.
  guint object = 0;
  guint owner = 0;
  guint watch = 0;
  // Empty until the bus grants the name in on_name.
  std::string name;
  std::string watcher;     // the unique name of the watcher there is, if any
  std::string registered;  // the watcher the item registered with
  DbusmenuServer* menu = nullptr;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Answered before the action runs, so the host does not wait for it. Every method gets an
    // empty reply, though only Activate does anything; the menu is reached through the Menu
    // property instead.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (g_strcmp0(method, "Activate") == 0 && impl->actions.on_activate) impl->actions.on_activate();
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer) {
    const std::string p = property;
    const std::string title(config::product_name);
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("main");
    if (p == "Title") return g_variant_new_string(title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return icon_pixmaps();
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), title.c_str(), "");
    // False tells the host that a main click should call Activate rather than open the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(menu_path);
    return g_variant_new_string("");  // the icon names: the pixmap stands for them
  }

  // The item registers with each watcher once, when it has both its own name and
  // a watcher, whichever comes last.
  void register_item() {
    // Unique names are not used again on a bus, so a restarted watcher, say :1.72 after :1.50,
    // differs from registered and gets the item anew.
    if (name.empty() || watcher.empty() || registered == watcher) return;
    // Set before the call, whose reply nobody waits for, so a second callback from the same
    // watcher does not register twice.
    registered = watcher;
    g_dbus_connection_call(bus, watcher_name, "/StatusNotifierWatcher", watcher_name, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
  }

  // Also called soon after the watch starts if a watcher is already running, so the constructor
  // needs no separate look for one.
  static void on_watcher(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->watcher = owner;
    impl->register_item();
  }

  // Both names are cleared: an empty watcher holds register_item back until on_watcher brings the
  // next one.
  static void on_watcher_gone(GDBusConnection*, const gchar*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->watcher.clear();
    impl->registered.clear();
  }

  static void on_name(GDBusConnection*, const gchar* name, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->name = name;
    impl->register_item();
  }

  // The data is the address of on_open or on_quit. Both must hold a function, since they are
  // called without the test that on_activate gets.
  static void on_item(DbusmenuMenuitem*, guint, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }
};

Tray::Tray(TrayActions actions) : impl_(std::make_unique<Impl>()) {
  // Moved to its final place first, because the menu entries below keep addresses of its members.
  impl_->actions = std::move(actions);
  impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (impl_->bus == nullptr) return;  // no bus: no tray, and no error
  impl_->node = g_dbus_node_info_new_for_xml(introspection, nullptr);
  // The null is the setter: each property is declared read-only, so none is needed.
  static const GDBusInterfaceVTable vtable{Impl::on_call, Impl::on_property, nullptr, {}};
  // Exported before the name is asked for, so that whoever sees the name finds the object behind
  // it.
  impl_->object = g_dbus_connection_register_object(impl_->bus, item_path, impl_->node->interfaces[0], &vtable,
                                                    impl_.get(), nullptr, nullptr);

  // The menu: "Open Zarnet" then "Quit Zarnet", both enabled, nothing else.
  DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
  const struct {
    int id;
    std::string label;
    std::function<void()>* action;
  } items[] = {
      {1, fmt::format("Open {}", config::product_name), &impl_->actions.on_open},
      {2, fmt::format("Quit {}", config::product_name), &impl_->actions.on_quit},
  };
  for (const auto& item : items) {
    DbusmenuMenuitem* entry = dbusmenu_menuitem_new_with_id(item.id);
    dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
    dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
    g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(Impl::on_item), item.action);
    dbusmenu_menuitem_child_append(root, entry);
    // The root holds its own reference by now, so this one is dropped; the server does the same
    // for the root below.
    g_object_unref(entry);
  }
  impl_->menu = dbusmenu_server_new(menu_path);
  dbusmenu_server_set_root(impl_->menu, root);
  g_object_unref(root);

  // The usual form is the process id and a counter: process 4242 asks for
  // org.kde.StatusNotifierItem-4242-1. The fixed 1 allows one tray in a process.
  const std::string name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  impl_->owner = g_bus_own_name_on_connection(impl_->bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, Impl::on_name,
                                              nullptr, impl_.get(), nullptr);
  impl_->watch = g_bus_watch_name_on_connection(impl_->bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                Impl::on_watcher, Impl::on_watcher_gone, impl_.get(), nullptr);
}

Tray::~Tray() {
  if (impl_->bus == nullptr) return;
  // The watch and the name go first, as their callbacks use Impl; the connection goes last, as the
  // calls before it still need it.
  if (impl_->watch != 0) g_bus_unwatch_name(impl_->watch);
  if (impl_->owner != 0) g_bus_unown_name(impl_->owner);
  if (impl_->object != 0) g_dbus_connection_unregister_object(impl_->bus, impl_->object);
  if (impl_->menu != nullptr) g_object_unref(impl_->menu);
  if (impl_->node != nullptr) g_dbus_node_info_unref(impl_->node);
  g_object_unref(impl_->bus);
}

// Empty without a bus, and also until the main context has delivered on_name.
std::string Tray::bus_name() const { return impl_->name; }

}  // namespace zarnet
