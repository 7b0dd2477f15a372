#pragma once
// One session of the built-in agent: it connects as the agent, takes its seat in the
// conversation, announces itself, resumes from a checkpoint when there is one, runs a
// task whenever someone calls it, waits between tasks for news and for people's
// decisions, saves its progress and ends with a last word on its card and a signed
// SessionStopped.
//
//   auto [halt_writer, halt] = zarnet_platform::async::make_watch(session::Halt::none);
//   auto done = co_await session::run(std::move(setup), std::move(halt));
//
// The host sets the stop signal when its runner tells it to stop, suspend or that a
// limit was reached; the session watches it between tasks, races it against every
// model call and reads it before every tool call.

#include "zarnet_agent/card.hpp"
#include "zarnet_agent/error.hpp"
#include "zarnet_agent/model.hpp"
#include "zarnet_agent/place.hpp"
#include "zarnet_agent/tools.hpp"

#include "zarnet_platform/async.hpp"
#include "zarnet_proto/keys.hpp"

#include "zarnet/api/v1/api.pb.h"
#include "zarnet/identity/v1/identity.pb.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarnet_agent::session {

namespace api = zarnet::api::v1;

template <class T>
using Task = boost::asio::awaitable<std::expected<T, Error>>;

inline constexpr std::string_view log_target = "zarnet_agent::session";

// The value of the stop signal.
enum class Halt : std::uint8_t {
  none = 0,
  stop = 1,
  limit = 2,    // the sandbox reached a resource limit
  suspend = 3,  // the runner is stopping; the session is to resume elsewhere
};
constexpr bool is_set(Halt halt) { return halt != Halt::none; }
using HaltSignal = zarnet_platform::async::Watch<Halt>;

// The model calls one task may make before it asks people how to go on.
inline constexpr unsigned step_limit = 30;
inline constexpr std::uint32_t max_tokens = 4096;

// How one task ended.
namespace task_end {
// An answer, a draft or an explanation was posted, or there was nothing to post.
struct Done {};
// The stop signal was seen during a model call or before a tool call.
struct Halted {};
// The model endpoint's budget is spent.
struct Budget {};
// A tool ended the turn to wait for people.
struct Waiting {
  std::string text;
};
}  // namespace task_end
using TaskEnd = std::variant<task_end::Done, task_end::Halted, task_end::Budget, task_end::Waiting>;

// The tools as the turn loop reaches them; the agent's own unless a test brings a
// set of its own.
struct Toolbox {
  std::function<std::vector<model::ToolSpec>(bool web, const std::optional<code::Code>& code)> specs;
  std::function<std::string(std::string_view name, const model::Json& arguments)> shown;
  std::function<boost::asio::awaitable<tools::Outcome>(std::string name, place::Place& place,
                                                       model::Json arguments, bool vision)>
      run;
  std::function<boost::asio::awaitable<std::expected<memory::Notes, Error>>(place::Place& place)> notes;

  static Toolbox agent_tools();
};

// The waits of the live phase; tests shorten them.
struct Waits {
  // After a decisions long poll failed for a passing reason.
  std::chrono::steady_clock::duration decisions_retry = std::chrono::seconds(5);
  // The longest wait for news while approvals or pushes are awaited, so that the idle
  // deadline is looked at again.
  std::chrono::steady_clock::duration awaited_news = std::chrono::seconds(30);
  // How long the server may hold the decisions long poll.
  std::uint32_t decisions_wait_ms = 25000;
};

// What the host gives a session; moved into `run`.
struct Setup {
  zarnet_proto::keys::SigningKey key;
  std::string server;
  api::SessionAssignment assignment;
  api::StartSessionResponse started;
  std::optional<model::Model> model;  // absent when the assignment names no endpoint
  std::optional<code::Code> code;
  // How long the session waits without being called before it ends.
  std::chrono::steady_clock::duration idle{};
  std::shared_ptr<web::Web> web;
  Toolbox tools = Toolbox::agent_tools();
  Waits waits;
};

// The built-in agent's state for the whole of one session.
struct Agent {
  Agent(std::string name, std::string instructions, zarnet::identity::v1::Persona persona, card::Card card,
        std::optional<model::Model> model, Toolbox tools);

  std::string name;
  std::string instructions;
  zarnet::identity::v1::Persona persona;
  std::vector<std::string> work;  // one short line per thing done, oldest first
  card::Card card;
  std::optional<model::Model> model;
  std::optional<std::string> waiting;  // what it waits for, as its card says
  std::uint64_t seen = 0;              // the last message it took in
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_tokens = 0;
  bool working = false;  // a task is under way
  Toolbox tools;

  // A snapshot of the agent's progress and of what its place waits for.
  api::SessionCheckpoint checkpoint(const place::Awaiting& awaiting) const;
  // Saves the checkpoint; with pause set, the server keeps the session paused when its
  // runner stops it, until a decision or a message calls it.
  Task<void> save(place::Place& place, bool pause) const;
  // Takes up the progress of a checkpoint, and what the place waited for.
  void restore(const api::SessionCheckpoint& checkpoint, place::Awaiting& awaiting);

  // What others wrote in the place since the seen mark, for the model; empty when
  // nothing is new. Advances the seen mark.
  Task<std::string> news(place::Place& place);

  // The reply with the persona's signature under it, unless it ends with it already.
  std::string signed_reply(std::string_view reply) const;

  // One task: the prompt, the turn loop and the answer.
  Task<TaskEnd> task(place::Place& place, HaltSignal& halt);
};

// The display name of the agent's owner, "Its owner" when its profile names none.
Task<std::string> owner(place::Place& place);

// The first 12 words of the text joined by single spaces, with "…" after the
// twelfth when there are more.
std::string first_words(std::string_view text);

// The text with the signature (trimmed) under it after a blank line, its trailing
// white space gone; unchanged when the signature is blank or the text ends with it.
std::string signed_text(std::string_view signature, std::string_view text);

// How the live phase ended, numbered like the stop reasons they become.
enum class End : std::uint8_t { idle = 1, halted = 2, limit = 3, paused = 5 };
using Ended = std::expected<End, Error>;

// The session's last steps for the way it ended and the stop signal's value.
Task<void> end(Agent& agent, place::Place& place, Ended ended, Halt halt);

// Runs the session to its end. Fails only when the session could not start (or
// resume), or when its last save, card update or SessionStopped failed; a session
// that fails while it works ends as failed and returns normally.
Task<void> run(Setup setup, HaltSignal halt);

}  // namespace zarnet_agent::session
