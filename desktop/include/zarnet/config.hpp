#pragma once

// The desktop program's built-in configuration: its identity, its one window, the
// content security policy of its page, the permission grant of the page's platform
// commands, the deep-link scheme, the updater's settings and the default icon. It is
// fixed when the program is built and never changes while it runs.
//
//   gtk_window_set_title(window, std::string(zarnet::config::window.title).c_str());
//   if (!zarnet::config::granted("plugin:event|listen")) refuse();

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarnet::config {

inline constexpr std::string_view product_name = "Zarnet";
inline constexpr std::string_view version = "0.3.2";
inline constexpr std::string_view identifier = "com.zarnet.desktop";
inline constexpr std::string_view package_name = "zarnet-desktop";

// The scheme and host under which the built-in web assets are served: the page's
// own origin, "'self'" in its policy.
inline constexpr std::string_view asset_scheme = "zarnet-app";
inline constexpr std::string_view asset_origin = "zarnet-app://localhost";

struct Window {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool visible;  // when created; start-up shows it unless started with --hidden
  bool resizable;
  bool decorated;
};

inline constexpr Window window{
    .label = "main",
    .page = "index.html",
    .title = "Zarnet",
    .width = 1200,
    .height = 800,
    .min_width = 380,
    .min_height = 480,
    .visible = false,
    .resizable = true,
    .decorated = true,
};

struct Directive {
  std::string_view name;
  std::string_view sources;
};

// The page's policy, one text per directive. This bridge answers over the web
// view's own message channel, so connect-src names no IPC origin under plain HTTP.
inline constexpr std::array<Directive, 11> policy{{
    {"base-uri", "'none'"},
    {"connect-src", "'self' ipc: https: wss: http: ws:"},
    {"default-src", "'self'"},
    {"font-src", "'self'"},
    {"form-action", "'none'"},
    {"frame-src", "blob:"},
    {"img-src", "'self' blob: data: https: http:"},
    {"media-src", "'self' blob: https: http:"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"worker-src", "'self'"},
}};

// The platform commands that the page of the window `main` may call, as the page
// names them: "plugin:" group "|" command.
inline constexpr std::array<std::string_view, 114> grant{{
    // app (8)
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|version",
    "plugin:app|platform_version",
    // event (4)
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image (5)
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu (22)
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // path (9)
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:path|resolve_external_bin",
    // resources (1)
    "plugin:resources|close",
    // tray (16)
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_templated", "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu", "plugin:tray|set_native_icon", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_show_menu_on_right_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible", "plugin:tray|show_menu",
    // webview (4)
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window (28)
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
    "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|scene_identifier", "plugin:window|theme", "plugin:window|title",
    // notification (17)
    "plugin:notification|batch", "plugin:notification|cancel", "plugin:notification|check_permissions",
    "plugin:notification|create_channel", "plugin:notification|delete_channel", "plugin:notification|get_active",
    "plugin:notification|get_pending", "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels", "plugin:notification|notify", "plugin:notification|permission_state",
    "plugin:notification|register_action_types", "plugin:notification|register_listener",
    "plugin:notification|remove_active", "plugin:notification|remove_listener",
    "plugin:notification|request_permission", "plugin:notification|show",
}};

// Whether the page of the window `main` may call this platform command.
bool granted(std::string_view command);

// The URL schemes that the program registers for deep links.
inline constexpr std::array<std::string_view, 1> deep_link_schemes{"zarnet"};

// The update manifest's address and the minisign public key (Base64 of the key
// file) that update packages must be signed with: build settings, empty unless the
// build names them, in which case updates are not checked.
std::string_view updater_endpoint();
std::string_view updater_pubkey();
inline constexpr bool updater_require_signed_version = true;

// Shipped beside the program, and the bundle icons, in the order a package lists them.
inline constexpr std::array<std::string_view, 2> shipped_binaries{"binaries/zarnet-runner",
                                                                  "binaries/zarnet-agent-host"};
inline constexpr std::array<std::string_view, 5> bundle_icons{"icons/32x32.png", "icons/128x128.png",
                                                              "icons/128x128@2x.png", "icons/icon.icns",
                                                              "icons/icon.ico"};

// The default window icon, which the tray uses too: 32 by 32 pixels, RGBA.
inline constexpr int icon_size = 32;
const std::array<std::uint8_t, icon_size * icon_size * 4>& default_icon();

}  // namespace zarnet::config
