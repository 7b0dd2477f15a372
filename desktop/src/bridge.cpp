/*
 * Carries out the commands a page sends and answers each through its Reply, with a JSON value or
 * an error text. invoke checks the sender and splits calls by name: "plugin:" names go through the
 * permission grant to the event, notification and app answers, the rest through the own_commands
 * table to the keys, runners, updates or host. Arguments are read by the *_arg helpers, which
 * check the JSON type and word the error. Calls may run on other threads, so the listeners are
 * kept under mutex_, while the runners and updates pointers are loaded atomically at the moment a
 * command runs.
 */
#include "zarnet/bridge.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "zarnet/config.hpp"
#include "zarnet/system.hpp"
#include "zarnet_platform/utf8.hpp"

namespace zarnet::bridge {

namespace {

// A JSON value as the reader's messages show it, cut to a readable length.
std::string shown(const Json& value) {
  const std::string text = value.dump();
  if (text.size() <= 64) return text;
  // 61 bytes and three dots keep the text within the limit of 64.
  return std::string(zarnet_platform::utf8::cut(text, 61)) + "...";
}

// The pointer leads into call.args, so it must not be used after the call is moved or destroyed.
// An argument that is present with the value null counts as found; the typed readers refuse it by
// its type.
std::expected<const Json*, std::string> member(const Call& call, std::string_view name) {
  if (!call.args.is_object()) {
    return std::unexpected(invalid_argument(name, call.name, "the arguments are not a JSON object"));
  }
  const auto it = call.args.find(name);
  if (it == call.args.end()) return std::unexpected(invalid_argument(name, call.name, "the argument is missing"));
  return &*it;
}

std::string not_allowed(std::string_view command) {
  return fmt::format("command {} is not allowed from this page", command);
}

std::string not_available(std::string_view command) {
  return fmt::format("command {} is not available in this program", command);
}

// The refusal of a command whose application state the program has not made yet.
std::string no_state(std::string_view state, std::string_view command) {
  return fmt::format("state `{}` of command `{}` is not managed by the application", state, command);
}

// Event names the page may use: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

// One row for each command of the program itself. An empty missing_state means that the command
// needs no application state; otherwise the text selects the branch in own_command that serves it.
struct OwnCommand {
  std::string_view name;
  bool async;
  // The application state it needs that does not exist yet in this program.
  std::string_view missing_state;
};

constexpr std::array<OwnCommand, 16> own_commands{{
    {"key_generate", true, "keys"},
    {"key_keep", true, "keys"},
    {"key_load", true, "keys"},
    {"key_sign", true, "keys"},
    {"key_remove", true, "keys"},
    {"personal_runner_start", true, "runners"},
    {"personal_runner_stop", true, "runners"},
    {"personal_runner_status", false, "runners"},
    {"check_for_updates", true, "updates"},
    {"update_state", false, "updates"},
    {"restart_to_update", false, ""},
    {"set_badge", false, ""},
    {"take_link", false, ""},
    {"computer_name", false, ""},
    {"start_at_login", false, ""},
    {"set_start_at_login", false, ""},
}};

// Compares names position by position at compile time, so a command renamed or reordered in one
// table alone stops the build. A list longer than own_commands stops it too, since reading past
// the array is not a constant expression.
constexpr bool same_names() {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (own_commands[i].name != commands[i]) return false;
  }
  return true;
}
static_assert(same_names(), "the wrappers must follow the command table");

}  // namespace

std::string invalid_argument(std::string_view argument, std::string_view command, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", argument, command, why);
}

// Nothing is converted: a number is refused rather than turned into text. An empty string is
// accepted, so a caller that needs content must check for it.
std::expected<std::string, std::string> text_arg(const Call& call, std::string_view name) {
  auto value = member(call, name);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) {
    return std::unexpected(invalid_argument(name, call.name, fmt::format("expected a string, found {}", shown(**value))));
  }
  return (*value)->get<std::string>();
}

std::expected<bool, std::string> bool_arg(const Call& call, std::string_view name) {
  auto value = member(call, name);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean()) {
    return std::unexpected(
        invalid_argument(name, call.name, fmt::format("expected true or false, found {}", shown(**value))));
  }
  return (*value)->get<bool>();
}

std::expected<std::uint32_t, std::string> u32_arg(const Call& call, std::string_view name) {
  auto value = member(call, name);
  if (!value) return std::unexpected(value.error());
  const Json& v = **value;
  // JSON integers are held either as unsigned or as signed values, and each kind is compared in
  // its own type before narrowing. So 4294967295 passes, while 4294967296, -1 and the
  // floating-point 3.0 are refused.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  }
  return std::unexpected(invalid_argument(
      name, call.name, fmt::format("expected an integer from 0 to 4294967295, found {}", shown(v))));
}

std::expected<std::vector<std::uint8_t>, std::string> bytes_arg(const Call& call, std::string_view name) {
  auto value = member(call, name);
  if (!value) return std::unexpected(value.error());
  const Json& v = **value;
  const auto wrong = [&] {
    return std::unexpected(invalid_argument(
        name, call.name, fmt::format("expected an array of integers from 0 to 255, found {}", shown(v))));
  };
  if (!v.is_array()) return wrong();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(v.size());
  for (const auto& element : v) {
    // An unsigned element too large for int64 turns negative in the conversion, so
    // 18446744073709551615 reads as -1 and is refused like any other value outside 0 to 255. One
    // bad element rejects the whole array; an empty array gives an empty vector.
    if (!element.is_number_integer() || element.get<std::int64_t>() < 0 || element.get<std::int64_t>() > 255) {
      return wrong();
    }
    bytes.push_back(static_cast<std::uint8_t>(element.get<std::int64_t>()));
  }
  return bytes;
}

void Dispatcher::invoke(Call call, Reply reply) {
  // Both conditions must hold before any command is looked up: the call comes from the main
  // window's label and from the program's own origin. A refused call is still answered, so the
  // page is not left waiting.
  if (call.label != config::window.label || !call.own_origin) {
    reply(std::unexpected(not_allowed(call.name)));
    return;
  }
  if (call.name.starts_with("plugin:")) {
    platform_command(std::move(call), std::move(reply));
    return;
  }
  own_command(std::move(call), std::move(reply));
}

void Dispatcher::own_command(Call call, Reply reply) {
  const auto it = std::find_if(own_commands.begin(), own_commands.end(),
                               [&](const OwnCommand& c) { return c.name == call.name; });
  if (it == own_commands.end()) {
    reply(std::unexpected(fmt::format("Command {} not found", call.name)));
    return;
  }
  const OwnCommand& command = *it;
  // The row is captured by value and its views point at literals, so the closure can outlive this
  // function. It also holds this, so the dispatcher must outlive the tasks it hands to the host.
  auto run = [this, command](Call call, Reply reply) {
    if (command.missing_state == "keys" && keys_ != nullptr) return reply(key_command(call));
    // The pointer is read when the command runs, not when it was queued, so a state set in between
    // is already used. While it is null, the command falls through to the no_state answer below.
    if (auto* runners = runners_.load(); command.missing_state == "runners" && runners != nullptr) {
      return reply(runner_command(call, *runners));
    }
    if (auto* updates = updates_.load(); command.missing_state == "updates" && updates != nullptr) {
      const auto state = command.name == "check_for_updates" ? updates->run_check(true) : updates->snapshot();
      return reply(Json::parse(state.json()));  // json: own text
    }
    // From here on, only commands without a state remain; the branches above have returned for
    // each state that exists.
    if (!command.missing_state.empty()) {
      reply(std::unexpected(no_state(command.missing_state, command.name)));
      return;
    }
    if (command.name == "set_badge") {
      auto count = u32_arg(call, "count");
      if (!count) return reply(std::unexpected(count.error()));
      if (host_.has_window(config::window.label)) {
        // A count of 0 is passed on as no value. Without a window the count is still checked, but
        // the host is not called and the page gets null all the same.
        host_.set_badge(*count == 0 ? std::nullopt : std::optional(*count));
      }
      return reply(Json(nullptr));
    }
    if (command.name == "take_link") {
      // Null tells the page that no link was waiting.
      auto link = waiting_.take();
      return reply(link ? Json(*link) : Json(nullptr));
    }
    if (command.name == "computer_name") return reply(Json(computer_name()));
    if (command.name == "start_at_login") {
      auto on = host_.start_at_login();
      if (!on) return reply(std::unexpected(on.error()));
      return reply(Json(*on));
    }
    if (command.name == "set_start_at_login") {
      auto on = bool_arg(call, "on");
      if (!on) return reply(std::unexpected(on.error()));
      auto done = host_.set_start_at_login(*on);
      if (!done) return reply(std::unexpected(done.error()));
      return reply(Json(nullptr));
    }
    if (command.name == "restart_to_update") {
      // Answered only when the restart failed: a restarted program answers nothing.
      return reply(std::unexpected(host_.restart()));
    }
    // Each stateless row of the table has a branch above, so this answers a row that was added
    // without one.
    reply(std::unexpected(not_available(command.name)));
  };
  if (command.async) {
    // The task is mutable because it moves the call and the reply out of its captures; it is
    // therefore good for one run.
    auto task = [run, call = std::move(call), reply = std::move(reply)]() mutable { run(std::move(call), std::move(reply)); };
    // Starts and stops of runners wait for the runner they halt, and for each other.
    if (command.missing_state == "runners") {
      host_.spawn_blocking(std::move(task));
    } else {
      host_.spawn(std::move(task));
    }
  } else {
    // Runs on the caller's thread and replies before invoke returns, so a row marked as not async
    // should not wait for long.
    run(std::move(call), std::move(reply));
  }
}

void Dispatcher::platform_command(Call call, Reply reply) {
  // The grant is checked before the name is examined, so a command without a grant gets the same
  // refusal whether or not this program implements it.
  if (!config::granted(call.name)) {
    reply(std::unexpected(fmt::format("command {} is not allowed by the permission grant", call.name)));
    return;
  }
  // A view into call.name; it stays valid because the call is passed on by reference below and not
  // moved.
  const std::string_view name = call.name;
  if (name.starts_with("plugin:event|")) return reply(event_command(call));
  if (name.starts_with("plugin:notification|")) return reply(notification_command(call));
  if (name == "plugin:app|version" || name == "plugin:app|platform_version") return reply(Json(config::version));
  if (name == "plugin:app|name") return reply(Json(config::product_name));
  if (name == "plugin:app|identifier") return reply(Json(config::identifier));
  if (name == "plugin:app|bundle_type") return reply(Json(nullptr));
  if (name == "plugin:app|supports_multiple_windows") return reply(Json(false));
  reply(std::unexpected(not_available(name)));
}

namespace {
Json bytes_json(std::span<const std::uint8_t> bytes) {
  // Starting from an explicit array makes an empty span come out as [] and not as null. The bytes
  // 1 and 255 become [1,255], the form bytes_arg reads.
  Json out = Json::array();
  for (auto b : bytes) out.push_back(b);
  return out;
}
}  // namespace

// Expects keys_ to be set, which own_command checks first. Each branch reads all its arguments
// before it touches the key store, so a malformed call changes nothing.
Answer Dispatcher::key_command(const Call& call) {
  const std::string_view name = call.name;
  if (name == "key_generate") {
    auto made = keys_->generate();
    if (!made) return std::unexpected(made.error().text());
    Json answer = Json::object();
    answer["name"] = made->name;
    answer["publicKey"] = bytes_json(made->public_key);
    return answer;
  }
  if (name == "key_keep") {
    auto key = text_arg(call, "name");
    if (!key) return std::unexpected(key.error());
    auto account = text_arg(call, "account");
    if (!account) return std::unexpected(account.error());
    auto kept = keys_->keep(*key, *account);
    if (!kept) return std::unexpected(kept.error().text());
    return Json(nullptr);
  }
  if (name == "key_load") {
    auto account = text_arg(call, "account");
    if (!account) return std::unexpected(account.error());
    auto loaded = keys_->load(*account);
    if (!loaded) return std::unexpected(loaded.error().text());
    // Two layers are unwrapped: an error was returned above, and a load that succeeds without
    // finding a key answers null. The page can thus tell a missing key from a failure.
    return *loaded ? bytes_json(**loaded) : Json(nullptr);
  }
  if (name == "key_sign") {
    auto key = text_arg(call, "name");
    if (!key) return std::unexpected(key.error());
    auto message = bytes_arg(call, "message");
    if (!message) return std::unexpected(message.error());
    auto signature = keys_->sign(*key, *message);
    if (!signature) return std::unexpected(signature.error().text());
    return bytes_json(*signature);
  }
  // key_remove is reached by elimination, without a test of the name. A new command with the state
  // "keys" needs its own branch above, or it would remove the account's key.
  auto account = text_arg(call, "account");
  if (!account) return std::unexpected(account.error());
  auto removed = keys_->remove(*account);
  if (!removed) return std::unexpected(removed.error().text());
  return Json(nullptr);
}

Answer Dispatcher::runner_command(const Call& call, runner::PersonalRunners& runners) {
  // Server and account are needed by all three runner commands, so they are read before the name
  // is tested.
  auto server = text_arg(call, "server");
  if (!server) return std::unexpected(server.error());
  auto account = text_arg(call, "account");
  if (!account) return std::unexpected(account.error());
  if (call.name == "personal_runner_status") return Json(runners.status(*server, *account));
  if (call.name == "personal_runner_stop") {
    auto stopped = runners.stop(*server, *account);
    if (!stopped) return std::unexpected(stopped.error());
    return Json(nullptr);
  }
  // What is left is the start, again without a test of the name; the token is read here alone, so
  // status and stop work without one.
  auto token = text_arg(call, "token");
  if (!token) return std::unexpected(token.error());
  auto started = runners.start(*server, *account, *token);
  if (!started) return std::unexpected(started.error());
  return Json(nullptr);
}

Answer Dispatcher::event_command(const Call& call) {
  const std::string_view name = call.name;
  if (name == "plugin:event|listen") {
    auto event = text_arg(call, "event");
    if (!event) return std::unexpected(event.error());
    if (!valid_event_name(*event)) return std::unexpected(invalid_argument("event", call.name, "not a valid event name"));
    // The handler may be any JSON value. It is not interpreted here, but stored and sent back with
    // each event so that the page can find its callback.
    const auto handler = member(call, "handler");
    if (!handler) return std::unexpected(handler.error());
    std::lock_guard lock(mutex_);
    // Each registration gets a number of its own, even for the same event and handler, and must be
    // removed by that number.
    const auto id = next_listener_++;
    listeners_.emplace(id, Listener{*event, call.label, **handler});
    return Json(id);
  }
  if (name == "plugin:event|unlisten") {
    auto event = text_arg(call, "event");
    if (!event) return std::unexpected(event.error());
    auto id = u32_arg(call, "eventId");
    if (!id) return std::unexpected(id.error());
    std::lock_guard lock(mutex_);
    const auto it = listeners_.find(*id);
    // The listener goes only if the number and the event name both match. An unknown number is
    // answered with null as well, so repeating an unlisten does no harm.
    if (it != listeners_.end() && it->second.event == *event) listeners_.erase(it);
    return Json(nullptr);
  }
  // emit and emit_to: the page's own events go back to its listeners.
  auto event = text_arg(call, "event");
  if (!event) return std::unexpected(event.error());
  if (!valid_event_name(*event)) return std::unexpected(invalid_argument("event", call.name, "not a valid event name"));
  // A missing payload is sent as null. The key is looked for first because args is const here and
  // indexing cannot add it.
  const auto payload = call.args.is_object() && call.args.contains("payload") ? call.args["payload"] : Json(nullptr);
  emit(call.label, *event, payload);
  return Json(nullptr);
}

Answer Dispatcher::notification_command(const Call& call) {
  const std::string_view name = call.name;
  // Notifications are always permitted in this program.
  if (name == "plugin:notification|is_permission_granted") return Json(true);
  if (name == "plugin:notification|request_permission" || name == "plugin:notification|permission_state") {
    return Json("granted");
  }
  if (name == "plugin:notification|notify" || name == "plugin:notification|show") {
    auto options = member(call, "options");
    if (!options) return std::unexpected(options.error());
    const Json& o = **options;
    if (!o.is_object() || !o.contains("title") || !o["title"].is_string()) {
      return std::unexpected(invalid_argument("options", call.name, "expected an object with a string `title`"));
    }
    // The body is optional: if it is missing or not a string, the notification is shown with an
    // empty one, whereas a bad title refuses the call.
    const std::string body = o.contains("body") && o["body"].is_string() ? o["body"].get<std::string>() : "";
    host_.notify(o["title"].get<std::string>(), body);
    return Json(nullptr);
  }
  return std::unexpected(not_available(name));
}

void Dispatcher::emit(std::string_view label, std::string_view event, const Json& payload) {
  // Messages are collected under the lock and delivered after it is released, so a delivery that
  // leads back to listen, unlisten or emit does not block on mutex_. A listener removed in between
  // can therefore still receive this one event.
  std::vector<Json> messages;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_) {
      // Event and window label must both match exactly; with no match nothing is delivered and no
      // error arises.
      if (listener.event != event || listener.label != label) continue;
      messages.push_back({{"event", event}, {"id", id}, {"handler", listener.handler}, {"payload", payload}});
    }
  }
  for (const auto& message : messages) host_.deliver(label, message);
}

}  // namespace zarnet::bridge
