/*
 * Runs the desktop program on GTK's main loop: a window with a WebKit view of the built-in page,
 * the tray, the runners and the update checks. run() wires the application's signals; startup
 * builds the window unseen, the first command line runs setup(), and later starts pass on their
 * links and raise the window. Page messages go to the dispatcher and asset requests to a thread
 * pool, and answers that touch WebKit come back through App::post. Window and view are null before
 * startup and after quit(). Pool tasks hold plain pointers into Impl, so the destructor joins the
 * pools before it frees what they use.
 */
#include "zarnet/app.hpp"

#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "zarnet/config.hpp"
#include "zarnet/tray.hpp"
#include "zarnet/window_state.hpp"
#include "zarnet_platform/json.hpp"

namespace zarnet {

namespace {

constexpr std::string_view launcher_interface = "com.canonical.Unity.LauncherEntry";

// The slash closes the host part, so this serves both as the address of the start page and as a
// prefix that no longer host name can match.
std::string own_prefix() { return fmt::format("{}/", config::asset_origin); }

bool on_own_origin(std::string_view uri) { return uri == config::asset_origin || uri.starts_with(own_prefix()); }

// Takes ownership of a string GLib allocated: it is copied first and then freed, so the caller
// must not use `text` again. Null gives an empty string.
std::string take_string(char* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// Runs one function queued by App::post on the main loop. G_SOURCE_REMOVE makes it run once; the
// function object itself is freed by delete_posted when GLib drops the source.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// The source's destroy notifier, so the function is freed even if the source is dropped before it
// ran.
void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

struct App::Impl {
  App& self;
  AppOptions options;
  WaitingLink waiting;
  bridge::Dispatcher dispatcher;
  // Shared by asset requests, notifications and update checks. run_check blocks its thread to the
  // end of the check, so one of the three can be held for as long as a download takes while the
  // other two go on serving the page.
  boost::asio::thread_pool pool{3};
  // For the runner commands, which wait for the runners they halt.
  boost::asio::thread_pool blocking{2};
  // Empty until setup() and when no data folder can be worked out; then there are no runners and
  // the window state is neither loaded nor saved.
  std::optional<std::filesystem::path> data;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<runner::PersonalRunners> runners;
  std::unique_ptr<updates::Updates> updates;
  // Kept from window-state events, because GTK 3 has no getter for full screen as it has for
  // maximized.
  bool fullscreen = false;

  GtkApplication* application = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Set by the first local command line just before setup(), so that setup runs once and an
  // earlier activation shows nothing half built.
  bool set_up = false;
  // The exit code given to quit(); run() returns it when GLib itself reports 0.
  int status = 0;

  // Members are built in the order they are declared, so `options` is already filled when the
  // dispatcher reads options.keys. The dispatcher gets a reference to an App still under
  // construction and must not call it yet.
  Impl(App& app, AppOptions opts) : self(app), options(std::move(opts)), dispatcher(app, waiting, options.keys) {}

  void make_window();
  void setup();

  // Only the first copy in a session gets the startup signal, so a second start never builds a
  // window.
  static void on_startup(GApplication*, gpointer data) { static_cast<Impl*>(data)->make_window(); }
  // A reopen: the desktop activates the running application again.
  static void on_activate(GApplication*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->set_up) impl->self.show();
  }
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data);
  // Reached on every way out of the main loop. After quit() the window is already null and
  // save_state does nothing; after an exit signal the window still stands and is saved here.
  static void on_shutdown(GApplication*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->save_state();
    impl->stop_all();
  }
  // One background check as a task; its answer is dropped.
  void spawn_check() {
    if (!updates) return;
    // The task holds a plain pointer to `updates`. It stays valid because the destructor joins the
    // pool while `updates` still exists.
    self.spawn([u = updates.get()] { u->run_check(false); });
  }
  // A hook in options.lifecycle replaces the runners' own stop. Quitting from the tray comes here
  // twice, once from the menu action and once from the shutdown signal, so a second call must be
  // harmless.
  void stop_all() {
    if (options.lifecycle.stop_all) {
      options.lifecycle.stop_all();
    } else if (runners) {
      runners->stop_all();
    }
  }
  void save_state();
  void restore_state();
  // The event carries the whole new state, so leaving full screen clears the flag as well. FALSE
  // lets GTK's own handling of the event go on.
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<Impl*>(data)->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }
  static gboolean on_exit_signal(gpointer data) {
    g_application_quit(G_APPLICATION(static_cast<Impl*>(data)->application));
    // The source stays installed until run() removes it by its id; removing it here as well would
    // leave that id unknown to GLib.
    return G_SOURCE_CONTINUE;
  }
  // Closing the window only hides it, and the program lives on in the tray. The state is saved
  // before hiding because save_state skips a window that is not visible, and TRUE keeps GTK from
  // destroying it.
  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->save_state();
    gtk_widget_hide(window);
    return TRUE;
  }
  static void on_active(GObject* window, GParamSpec*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // The property changes on losing focus too; only gaining it may start a check.
    if (!gtk_window_is_active(GTK_WINDOW(window))) return;
    const auto& life = impl->options.lifecycle;
    // When the lifecycle hooks are set, they supply the time of the last check, the clock and the
    // check itself, in place of `updates` and the steady clock.
    if (life.last_check) {
      if (check_on_focus(life.last_check(), life.now())) life.spawn_check();
    } else if (impl->updates && check_on_focus(impl->updates->last_check(), Clock::now())) {
      impl->spawn_check();
    }
  }
  void register_scheme_handler();

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer);
  // An http or https address goes to the system's browser; any other is dropped.
  void open_outside(const std::string& uri);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data);
};

// Builds the window and the view and starts loading the page, but shows only the view inside its
// parent; the window stays off screen until show(). The scheme, the message handler and the
// signals are all in place before the load at the end, so the first request already finds them.
void App::Impl::make_window() {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, std::string(config::asset_scheme).c_str(), on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure makes the page a secure context like an https one, and CORS-enabled lets its requests
  // to its own scheme pass the cross-origin rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(config::asset_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(config::asset_scheme).c_str());

  // The page's Notification is always permitted.
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(own_prefix().c_str());
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  // Frees only the list's links; the origin it pointed to is released on its own.
  g_list_free(allowed);
  webkit_security_origin_unref(origin);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The page reaches this as window.webkit.messageHandlers.zarnet.postMessage(...), which returns
  // a promise that on_script_message's reply settles. The null world is the page's own script
  // world.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "zarnet", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::zarnet", G_CALLBACK(on_script_message), this);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      nullptr));
  // The view keeps its own references to both objects, so those from their creation are given up
  // here.
  g_object_unref(content);
  g_object_unref(context);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_zoom_text_only(settings, FALSE);
  if (const char* console = std::getenv("ZARNET_WEB_CONSOLE"); console != nullptr && std::string_view(console) == "1") {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), this);

  window = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(window, std::string(config::window.title).c_str());
  gtk_window_set_default_size(window, config::window.width, config::window.height);
  gtk_window_set_resizable(window, config::window.resizable);
  gtk_window_set_decorated(window, config::window.decorated);
  GdkGeometry hints{};
  hints.min_width = config::window.min_width;
  hints.min_height = config::window.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);

  const auto& icon = config::default_icon();
  // Four bytes a pixel (RGB and alpha), so a row of a 32-pixel icon would be 128 bytes. The pixbuf
  // borrows the pixels without copying or freeing them, so the icon's buffer must outlive every
  // use of it.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, config::icon_size,
                                               config::icon_size, config::icon_size * 4, nullptr, nullptr);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, own_prefix().c_str());
}

// Runs once, on the main loop, after the window is built. Order matters: the dispatcher gets the
// runners and the updates once they exist, and the saved state is applied before show() can put
// the window on screen.
void App::Impl::setup() {
  data = zarnet::data_folder(process_environment);
  if (data) {
    runners = std::make_unique<runner::PersonalRunners>(*data, options.runner_vault(), options.runner_grace);
    runners->start_saved();
    dispatcher.manage_runners(runners.get());
  }
  updates = std::make_unique<updates::Updates>(
      std::string(config::version), options.make_updater,
      [this](const updates::UpdateState& state) {
        // json: own text
        dispatcher.emit(config::window.label, bridge::update_state_event, bridge::Json::parse(state.json()));
      });
  dispatcher.manage_updates(updates.get());
  tray = std::make_unique<Tray>(TrayActions{
      .on_open = [this] { self.show(); },
      .on_quit =
          [this] {
            stop_all();
            self.quit(0);
          },
      .on_activate = [this] { self.show(); },
  });
  register_scheme_handler();
  restore_state();
  spawn_check();
  // Every 6 hours one more, counted from now, whatever each check takes.
  std::thread([this] {
    // Linux allows 15 characters in a thread name and refuses longer ones; this one has 14.
    pthread_setname_np(pthread_self(), "zarnet-updates");
    while (true) {
      std::this_thread::sleep_for(updates::check_interval);
      // The timer thread only posts, so `updates` is read and the task started on the main loop,
      // as for the other checks.
      post([this] { spawn_check(); });
    }
  }).detach();
  // The links the program was started with.
  const auto& args = options.start.args;
  // The first argument is the program's own name and is skipped. With no arguments the offset is
  // 0, as a span of length 0 may not be cut at 1.
  const auto started_with = links::scheme_arguments(std::span(args).subspan(args.empty() ? 0 : 1));
  // A link that opens shows the window through open_links(), even when "--hidden" is given; that
  // flag only holds back the plain show() below.
  if (!started_with.empty()) self.on_deep_links(bridge::Json(started_with));
  // Compared byte for byte: "--hiddenx" and "--HIDDEN" are not it.
  bool hidden = false;
  for (const auto& arg : args) hidden = hidden || arg == "--hidden";
  if (!hidden) self.show();
  if (options.on_setup) options.on_setup();
}

// Only a window that has been on screen has a state worth keeping.
void App::Impl::save_state() {
  if (window == nullptr || !data || !gtk_widget_get_visible(GTK_WIDGET(window))) return;
  WindowState state;
  gtk_window_get_size(window, &state.width, &state.height);
  int x = 0;
  int y = 0;
  gtk_window_get_position(window, &x, &y);
  state.x = x;
  state.y = y;
  state.maximized = gtk_window_is_maximized(window);
  state.decorated = gtk_window_get_decorated(window);
  state.fullscreen = fullscreen;
  (void)save_window_state(*data, state);  // a state not saved is not worth a failure
}

void App::Impl::restore_state() {
  if (!data) return;
  auto state = load_window_state(*data);
  if (!state) return;
  // Sizes below the minimum are raised to it, so a state without a size (width 0, height 0) gives
  // the smallest window. This is a default size, which GTK uses when the window is first shown.
  gtk_window_set_default_size(window, std::max(state->width, config::window.min_width),
                              std::max(state->height, config::window.min_height));
  // The position is used only when both halves were saved.
  if (state->x && state->y) gtk_window_move(window, *state->x, *state->y);
  gtk_window_set_decorated(window, state->decorated);
  if (state->maximized) gtk_window_maximize(window);
  if (state->fullscreen) gtk_window_fullscreen(window);
}

// The system learns from the program's desktop entry that it opens zarnet: links,
// and makes it their default handler. Failures leave links unopened, nothing else.
void App::Impl::register_scheme_handler() {
  auto file = scheme_handler_file(process_environment);
  auto text = scheme_handler_entry(options.start.path);
  if (!file || !text || !write_entry(*file, *text)) return;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file->c_str());
  if (info == nullptr) return;
  for (auto scheme : config::deep_link_schemes) {
    const std::string type = fmt::format("x-scheme-handler/{}", scheme);
    GAppInfo* current = g_app_info_get_default_for_type(type.c_str(), FALSE);
    const bool ours = current != nullptr && std::string_view(g_app_info_get_id(current)) ==
                                                fmt::format("{}.desktop", config::identifier);
    if (current != nullptr) g_object_unref(current);
    // Setting the default writes to the user's list of default programs, so it is left alone when
    // this entry already holds the type. No handler at all counts as not ours.
    if (!ours) g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), nullptr);
  }
  g_object_unref(info);
}

// Runs in the first copy for its own start and for every later one. The returned number becomes
// the exit code of the process that sent the command line.
int App::Impl::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!g_application_command_line_get_is_remote(line)) {
    if (!impl->set_up) {
      impl->set_up = true;
      impl->setup();
    }
    return 0;
  }
  // A second start. The system hands a link over as one, so its links go on to
  // the deep-link listener; then it only brings this copy to the front.
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name. The strings are copied, so the array can be freed
  // before the links are picked out.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  const auto links = links::scheme_arguments(args);
  if (!links.empty()) impl->self.on_deep_links(bridge::Json(links));
  impl->self.show();
  return 0;
}

// Answers a request of the page for a built-in file. The address is checked here, the file is
// prepared on the pool, and the answer is given back on the main loop, where WebKit's objects
// belong.
void App::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // Percent escapes stay as they are in the path, so assets::serve receives it undecoded. An
  // address that does not parse gives null and is answered like a wrong host.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  const bool local = uri != nullptr && g_uri_get_host(uri) != nullptr && std::string_view(g_uri_get_host(uri)) == "localhost";
  std::string path = uri != nullptr ? g_uri_get_path(uri) : "";
  if (uri != nullptr) g_uri_unref(uri);
  if (!local) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // WebKit's own reference may end when this handler returns. This one lasts until the posted
  // answer, and both of its branches release it.
  g_object_ref(request);
  auto task = [impl, request, path = std::move(path)] {
    // Shared, so that the functions which carry the answer to the main loop can be copied without
    // copying the file's content.
    auto answer = std::make_shared<std::expected<assets::Answer, Error>>(assets::serve(*impl->options.assets, path));
    App::post([request, answer] {
      if (!*answer) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer->error().text().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_object_unref(request);
        return;
      }
      // The content moves into a string of its own that the bytes object frees with its last user,
      // so the stream can be read after this function ends. The data pointer is taken after the
      // move, since a short string lies inside the string object itself.
      auto* body = new std::string(std::move((*answer)->body));
      GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                 [](gpointer p) { delete static_cast<std::string*>(p); }, body);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* response =
          webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
      webkit_uri_scheme_response_set_status(response, 200, "OK");
      webkit_uri_scheme_response_set_content_type(response, (*answer)->content_type.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Type", (*answer)->content_type.c_str());
      if ((*answer)->policy) soup_message_headers_append(headers, "Content-Security-Policy", (*answer)->policy->c_str());
      // The response takes over the headers, so they are not released below.
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      g_object_unref(request);
    });
  };
  impl->self.spawn(std::move(task));
}

// Turns one page message into a dispatcher call. The message is a string of JSON: {"cmd":"x"}
// calls x with empty arguments, while "hello", a number or an object without a string "cmd" is
// answered with an error, which rejects the page's promise.
void App::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  // May be called from any thread, since it only posts. It must be called exactly once: that one
  // run settles the promise and releases the references to the reply and the context taken above.
  bridge::Reply answer = [reply, context](bridge::Answer result) {
    auto done = std::make_shared<bridge::Answer>(std::move(result));
    App::post([reply, context, done] {
      if (*done) {
        // The result goes back as JSON text in a string, so the page has to parse it.
        JSCValue* text = jsc_value_new_string(context, (*done)->dump().c_str());
        webkit_script_message_reply_return_value(reply, text);
        g_object_unref(text);
      } else {
        webkit_script_message_reply_return_error_message(reply, done->error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };

  bridge::Call call;
  call.label = std::string(config::window.label);
  // Null until the view has an address, and then the call does not count as coming from the
  // built-in page.
  const char* page = webkit_web_view_get_uri(impl->view);
  call.own_origin = page != nullptr && on_own_origin(page);
  const auto message =
      jsc_value_is_string(value)
          ? zarnet_platform::json::parse<bridge::Json>(take_string(jsc_value_to_string(value))).value_or(bridge::Json())
          : bridge::Json();
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer(std::unexpected(std::string("the message is not a command call")));
    return;
  }
  call.name = message["cmd"].get<std::string>();
  call.args = message.contains("args") ? message["args"] : bridge::Json::object();
  impl->dispatcher.invoke(std::move(call), std::move(answer));
}

// The window shows the built-in page and nothing else. Frames may hold the page's
// own blob: and about: documents; the main frame takes no answer but the page's own.
gboolean App::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    // FALSE leaves the decision to WebKit's default. That covers every response to a frame or a
    // subresource, and the main frame's own page.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response) || on_own_origin(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool navigation = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
  if (navigation && (on_own_origin(uri) || uri.starts_with("blob:") || uri.starts_with("about:"))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  impl->open_outside(uri);
  return TRUE;
}

// window.open: no second window, an http or https address in the system's browser.
GtkWidget* App::Impl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  static_cast<Impl*>(data)->open_outside(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

// Should the main frame ever show another document (one the rules above let
// through), the built-in page comes back: commands answer only on it.
void App::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // From the commit on, the view's address is that of the new document. The built-in page passes
  // the test below, so loading it again does not loop.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && on_own_origin(uri)) return;
  webkit_web_view_load_uri(view, own_prefix().c_str());
}

void App::Impl::open_outside(const std::string& uri) {
  // Keeps other schemes, such as file: or mailto:, from starting a program on the system.
  if (!uri.starts_with("https://") && !uri.starts_with("http://")) return;
  GError* error = nullptr;
  // A failure is dropped, but the error object still has to be freed.
  if (!gtk_show_uri_on_window(window, uri.c_str(), GDK_CURRENT_TIME, &error)) g_clear_error(&error);
}

gboolean App::Impl::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
  } else {
    // Camera, microphone, location and the like are refused without asking the user.
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean App::Impl::on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  // The text is copied before the task is queued, so the WebKit notification need not outlive this
  // call. TRUE tells WebKit that the notification has been shown.
  impl->self.notify(title != nullptr ? title : "", body != nullptr ? body : "");
  return TRUE;
}

// The variables are read only for the error's text, after GTK has failed to open a display.
// DISPLAY is named first, and an empty value counts as unset.
std::expected<void, Error> open_display(int& argc, char**& argv) {
  if (gtk_init_check(&argc, &argv)) return {};
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  std::string detail = display != nullptr && *display != '\0'   ? fmt::format("display {}", display)
                       : wayland != nullptr && *wayland != '\0' ? fmt::format("display {}", wayland)
                                                                : std::string("no display is set");
  return std::unexpected(Error{error::Kind::NoDisplay, std::move(detail)});
}

App::App(AppOptions options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

// The order is the point. The dispatcher forgets the runners and updates first, stop() then ends a
// check that would hold a pool thread, and the joins wait for the tasks already queued. Only then
// do the runners go, which such tasks may still be using.
App::~App() {
  impl_->dispatcher.manage_runners(nullptr);
  impl_->dispatcher.manage_updates(nullptr);
  // A check may wait on a server that never answers: the exit does not wait with it.
  if (impl_->updates) impl_->updates->stop();
  impl_->pool.join();
  impl_->blocking.join();
  impl_->runners.reset();
  impl_->tray.reset();
  if (impl_->application != nullptr) g_object_unref(impl_->application);
}

int App::run() {
  // One copy per user session: a second start hands its arguments to the first.
  impl_->application =
      gtk_application_new(std::string(config::identifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl_->application, "startup", G_CALLBACK(Impl::on_startup), impl_.get());
  g_signal_connect(impl_->application, "activate", G_CALLBACK(Impl::on_activate), impl_.get());
  g_signal_connect(impl_->application, "command-line", G_CALLBACK(Impl::on_command_line), impl_.get());
  g_signal_connect(impl_->application, "shutdown", G_CALLBACK(Impl::on_shutdown), impl_.get());
  std::vector<guint> signals;
  for (int number : {SIGTERM, SIGINT, SIGHUP}) signals.push_back(g_unix_signal_add(number, Impl::on_exit_signal, impl_.get()));
  // GLib wants a C argument array with the program name first and a null at the end, which the
  // count leaves out: "zarnet --hidden" makes three entries and a count of 2. The pointers lead
  // into options.start, which outlives the run.
  std::vector<char*> argv;
  for (auto& arg : impl_->options.start.args) argv.push_back(arg.data());
  if (argv.empty()) argv.push_back(impl_->options.start.path.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(impl_->application), static_cast<int>(argv.size() - 1), argv.data());
  for (guint id : signals) g_source_remove(id);
  return status != 0 ? status : impl_->status;
}

void App::quit(int status) {
  // Saves while the window still exists, then clears both pointers, so that a show() or deliver()
  // already posted finds null and does nothing. Must run on the main thread.
  impl_->status = status;
  impl_->save_state();
  if (impl_->window != nullptr) gtk_widget_destroy(GTK_WIDGET(impl_->window));
  impl_->window = nullptr;
  impl_->view = nullptr;
  g_application_quit(G_APPLICATION(impl_->application));
}

void App::post(std::function<void()> work) {
  // Can be called from any thread. Default priority, higher than GLib's usual for idle work, keeps
  // posted work from waiting behind redraws, and functions posted one after another run in that
  // order.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), delete_posted);
}

void App::show() {
  // Only the thread running the main loop owns its context. From another thread the call is
  // posted, and the second time round it passes this test.
  if (!g_main_context_is_owner(g_main_context_default())) {
    post([this] { show(); });
    return;
  }
  if (impl_->window == nullptr) return;
  gtk_window_deiconify(impl_->window);
  gtk_widget_show(GTK_WIDGET(impl_->window));
  gtk_window_present(impl_->window);
}

// The link is both kept in `waiting` and sent as an event, because at start-up the page may not be
// loaded yet and would miss the event. Addresses that hold no in-app link change nothing and do
// not raise the window.
void App::open_links(std::span<const links::Url> urls) {
  auto link = links::in_app_link(urls);
  if (!link) return;
  impl_->waiting.put(*link);
  impl_->dispatcher.emit(config::window.label, bridge::open_link_event, *link);
  show();
}

// All or nothing: one entry that is not a string or does not parse drops the whole list, so two
// links of which the second is malformed open neither.
void App::on_deep_links(const bridge::Json& payload) {
  if (!payload.is_array()) return;
  std::vector<links::Url> urls;
  for (const auto& text : payload) {
    if (!text.is_string()) return;
    auto url = zarnet_platform::url::parse(text.get<std::string>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  open_links(urls);
}

// Lets a focus start a check when none has run or the last is at least 15 minutes old: after 899 s
// no, after 900 s yes. A last check later than `now` gives no, which also keeps the subtraction
// from going negative.
bool check_on_focus(std::optional<Clock::time_point> last_check, Clock::time_point now) {
  if (!last_check) return true;
  if (*last_check > now) return false;
  return now - *last_check >= std::chrono::seconds(900);
}

GtkWindow* App::window() const { return impl_->window; }
WebKitWebView* App::web_view() const { return impl_->view; }
bridge::Dispatcher& App::dispatcher() { return impl_->dispatcher; }
WaitingLink& App::waiting_link() { return impl_->waiting; }
const std::optional<std::filesystem::path>& App::data_folder() const { return impl_->data; }

// False again after quit(), even for the right label.
bool App::has_window(std::string_view label) { return label == config::window.label && impl_->window != nullptr; }

void App::spawn(std::function<void()> task) { boost::asio::post(impl_->pool, std::move(task)); }

void App::spawn_blocking(std::function<void()> task) { boost::asio::post(impl_->blocking, std::move(task)); }

void App::deliver(std::string_view label, const bridge::Json& message) {
  if (label != config::window.label) return;
  post([this, text = message.dump()] {
    if (impl_->view == nullptr) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    // The message becomes an argument of the script instead of part of its source, so no quote or
    // bracket in it can change the code that runs. The page receives the JSON text as a string in
    // event.detail.
    g_variant_dict_insert(&arguments, "message", "s", text.c_str());
    webkit_web_view_call_async_javascript_function(
        impl_->view, "window.dispatchEvent(new CustomEvent('zarnet:event', {detail: message}));", -1,
        g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// Without a count the badge is sent as 0 and not visible, while a count of 0 is sent as visible;
// the launcher decides what it draws. Without a session bus nothing happens.
void App::set_badge(std::optional<std::uint32_t> count) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  const std::string app_uri = fmt::format("application://{}.desktop", config::identifier);
  g_dbus_connection_emit_signal(bus, nullptr, "/com/zarnet/desktop", std::string(launcher_interface).c_str(), "Update",
                                g_variant_new("(sa{sv})", app_uri.c_str(), &properties), nullptr);
  // Emitting only queues the signal, so this waits until it has been written to the bus.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

std::expected<bool, std::string> App::start_at_login() {
  auto file = StartAtLogin::default_file(process_environment);
  if (!file) return std::unexpected(Error{error::Kind::StartAtLogin, "no home folder"}.text());
  auto on = StartAtLogin(*file, impl_->options.start.path).enabled();
  if (!on) return std::unexpected(on.error().text());
  return *on;
}

// Writes the entry for the path this program was started with, the same one start_at_login()
// checks against. Without a home folder both fail with the same text.
std::expected<void, std::string> App::set_start_at_login(bool on) {
  auto file = StartAtLogin::default_file(process_environment);
  if (!file) return std::unexpected(Error{error::Kind::StartAtLogin, "no home folder"}.text());
  auto done = StartAtLogin(*file, impl_->options.start.path).set(on);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

void App::notify(const std::string& title, const std::string& body) {
  // The notification server answers over the session bus: off the main loop.
  spawn([title, body] {
    // One at a time: the library keeps one proxy of the server for the process.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // Done under the lock, so that two first notifications cannot both initialise the library.
    if (!notify_is_initted()) notify_init(std::string(config::product_name).c_str());
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) g_clear_error(&error);
    g_object_unref(notification);
  });
}

// The runners are stopped first, since the program that starts again runs setup() and starts the
// saved ones itself. The returned text is what exec_again reports if it comes back.
std::string App::restart() {
  impl_->stop_all();
  return exec_again(impl_->options.start).text();
}

int run_program(int argc, char** argv, const assets::Table& assets) {
  // Writing to a child that has ended fails with an error instead of ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  // The arguments are copied before GTK starts, because its initialisation removes the options it
  // knows from argv.
  StartLine start = start_line(argc, argv);
  if (auto opened = open_display(argc, argv); !opened) {
    std::fprintf(stderr, "Error: %s\n", opened.error().debug().c_str());
    return 1;
  }
  // Declared before `app` and so destroyed after it: the dispatcher inside keeps a pointer to the
  // keys.
  keys::Keys keys(std::make_unique<keys::SystemVault>());
  AppOptions options;
  options.assets = &assets;
  options.start = std::move(start);
  options.keys = &keys;
  App app(std::move(options));
  return app.run();
}

}  // namespace zarnet
