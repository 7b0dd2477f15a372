#pragma once

// The command bridge between the page and the program: the program's sixteen
// commands, the platform commands that the permission grant allows, and the events
// that the program sends to the page.
//
//   zarnet::bridge::Dispatcher dispatcher(host, waiting);
//   dispatcher.invoke({"set_badge", {{"count", 3}}, "main", true}, [](Answer a) { … });
//
// A call names a command and carries its arguments as a JSON object; it is answered
// once, with a JSON value or with a text that the page sees as the rejection. Calls
// are answered only for the window `main` while its page is on the program's own
// origin; from anywhere else every command is refused and no body runs. The host is
// the platform layer (the GTK application, or a test's stand-in): it says which
// windows exist, runs tasks on the asynchronous runtime, delivers events and carries
// out the commands that touch the system.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarnet/keys.hpp"
#include "zarnet/links.hpp"
#include "zarnet/runners.hpp"
#include "zarnet/updates.hpp"

namespace zarnet::bridge {

// Objects keep their members in the order they were written: answers such as the
// update state have a fixed member order.
using Json = nlohmann::ordered_json;
// A command's answer: its JSON result, or the text it is rejected with.
using Answer = std::expected<Json, std::string>;
// Called exactly once per call, from any thread.
using Reply = std::function<void(Answer)>;

struct Call {
  std::string name;
  Json args;          // an object keyed by argument name
  std::string label;  // the window whose page called
  bool own_origin;    // whether that page is on the program's own origin
};

// What the commands need of the program around them.
class Host {
 public:
  virtual ~Host() = default;
  virtual bool has_window(std::string_view label) = 0;
  // Runs the task on the asynchronous runtime.
  virtual void spawn(std::function<void()> task) = 0;
  // Runs a task that may wait for long (a runner's halt waits up to 35 s) on threads
  // for blocking work, where it holds up no task of the runtime.
  virtual void spawn_blocking(std::function<void()> task) { spawn(std::move(task)); }
  // Hands one event message to the page of the window labelled `label`.
  virtual void deliver(std::string_view label, const Json& message) = 0;
  // The application's badge: none, or the number.
  virtual void set_badge(std::optional<std::uint32_t> count) = 0;
  virtual std::expected<bool, std::string> start_at_login() = 0;
  virtual std::expected<void, std::string> set_start_at_login(bool on) = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Stops the runners and starts the program again in this process; returns only
  // when that failed.
  virtual std::string restart() = 0;
};

// The argument reader's texts.
std::string invalid_argument(std::string_view argument, std::string_view command, std::string_view why);

// Reads one call argument of the given JSON form, or says why it cannot.
std::expected<std::string, std::string> text_arg(const Call& call, std::string_view name);
std::expected<bool, std::string> bool_arg(const Call& call, std::string_view name);
std::expected<std::uint32_t, std::string> u32_arg(const Call& call, std::string_view name);
std::expected<std::vector<std::uint8_t>, std::string> bytes_arg(const Call& call, std::string_view name);

// The program's own commands, in the order of the command table.
inline constexpr std::array<std::string_view, 16> commands{
    "key_generate",      "key_keep",           "key_load",          "key_sign",
    "key_remove",        "personal_runner_start", "personal_runner_stop", "personal_runner_status",
    "check_for_updates", "update_state",       "restart_to_update", "set_badge",
    "take_link",         "computer_name",      "start_at_login",    "set_start_at_login",
};

// The events that the program sends to the page.
inline constexpr std::string_view open_link_event = "open-link";
inline constexpr std::string_view update_state_event = "update-state";

class Dispatcher {
 public:
  Dispatcher(Host& host, WaitingLink& waiting, keys::Keys* keys = nullptr)
      : host_(host), waiting_(waiting), keys_(keys) {}

  // Answers the call through `reply`, at once or later from a task.
  void invoke(Call call, Reply reply);

  // The personal runners, once start-up has made them.
  void manage_runners(runner::PersonalRunners* runners) { runners_.store(runners); }
  // The update state, once start-up has made it.
  void manage_updates(updates::Updates* updates) { updates_.store(updates); }

  // Sends an event to every listener of the page of the window `label`.
  void emit(std::string_view label, std::string_view event, const Json& payload);

 private:
  void own_command(Call call, Reply reply);
  void platform_command(Call call, Reply reply);
  Answer event_command(const Call& call);
  Answer notification_command(const Call& call);
  Answer key_command(const Call& call);
  Answer runner_command(const Call& call, runner::PersonalRunners& runners);

  struct Listener {
    std::string event;
    std::string label;
    Json handler;
  };

  Host& host_;
  WaitingLink& waiting_;
  keys::Keys* keys_;
  std::atomic<runner::PersonalRunners*> runners_{nullptr};
  std::atomic<updates::Updates*> updates_{nullptr};
  std::mutex mutex_;
  std::uint32_t next_listener_ = 1;
  std::map<std::uint32_t, Listener> listeners_;
};

}  // namespace zarnet::bridge
