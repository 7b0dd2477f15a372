#pragma once
// The session frame of a session whose thinking an external agent does over ACP: its
// shared record and state, the checkpoint the state makes, the card's life-cycle
// line, and the session's start and end around the live phase.
//
//   auto done = co_await session::run(std::move(launch), std::move(halt));
//
// `run` connects as the agent, takes its seat, announces a fresh session, resumes a
// checkpointed one, answers at once when over budget and otherwise hands over to the
// live phase; then it ends the session with its last card and SessionStopped, or, when
// suspended or paused, with a saved checkpoint only.

#include "zarnet_agent_host/error.hpp"

#include "zarnet_agent/card.hpp"
#include "zarnet_agent/place.hpp"
#include "zarnet_agent/session.hpp"
#include "zarnet_client/connection.hpp"
#include "zarnet_client/http.hpp"
#include "zarnet_client/identity.hpp"
#include "zarnet_platform/async.hpp"

#include "zarnet/api/v1/api.pb.h"
#include "zarnet/identity/v1/identity.pb.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarnet_agent_host::session {

namespace api = zarnet::api::v1;
using zarnet_agent::session::Halt;
using zarnet_agent::session::HaltSignal;
using Persona = zarnet::identity::v1::Persona;

template <class T>
using Task = boost::asio::awaitable<std::expected<T, Error>>;

inline constexpr std::string_view session_log_target = "zarnet_agent_host::session";

// How a session ended; SessionStopped carries the number.
enum class Ending : std::int32_t { done = 1, halted = 2, limit = 3, failed = 4, paused = 5 };

// What is known of one tool call of the agent, and what its card line shows.
struct ToolInfo {
  std::string name;  // the short name: after the last "__"; empty when the call had none
  std::string title;
  std::string text;
  std::uint32_t state = 0;  // the line's ActivityStatus
  bool hidden = false;      // kept out of the card's text
};

// The session's state; every access holds Shared::lock.
struct State {
  // The place is made here, from its parts: a place cannot move.
  State(zarnet_client::http::Http http, zarnet_client::connection::Connection connection,
        zarnet_client::Identity identity, std::string channel, std::string thread_root, zarnet_agent::card::Card card,
        std::string session)
      : place(std::move(http), std::move(connection), std::move(identity), std::move(channel), std::move(thread_root)),
        card(std::move(card)),
        session(std::move(session)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  zarnet_agent::place::Place place;
  zarnet_agent::card::Card card;
  std::string session;
  std::vector<std::string> work;  // what was done so far, in order
  std::string reply;              // the agent's reply text of the running turn
  std::optional<std::string> waiting;
  std::optional<zarnet_agent::card::Line> plan_line;
  std::map<std::string, zarnet_agent::card::Line> lines;  // by tool-call id
  std::map<std::string, ToolInfo> tools;                  // by tool-call id
  std::int64_t seen = 0;  // the last message sequence number read
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cached_tokens = 0;
  std::int64_t cost_micros = 0;  // as the agent reported it; 0: not reported
  bool working = false;          // a prompt turn runs
  // The place, in the order read, of the running prompt's first update: a turn's
  // updates from before it are an earlier or a cancelled prompt's, and are dropped.
  std::uint64_t updates_from = 0;
};

// A wake-up without a payload for one waiter; one given while nobody waits is kept
// for the next wait.
class Notify {
public:
  void notify() {
    if (queue_.size() == 0) queue_.push(std::monostate{});
  }
  boost::asio::awaitable<void> wait() { co_await queue_.pop(); }

private:
  zarnet_platform::async::Queue<std::monostate> queue_;
};

// A number that only grows, which tasks wait on.
class Count {
public:
  Count() : Count(zarnet_platform::async::make_watch<std::uint64_t>(0)) {}

  std::uint64_t get() const { return writer_.get(); }
  void add(std::uint64_t n) { writer_.set(writer_.get() + n); }
  // Waits until the number is at least n.
  boost::asio::awaitable<void> reach(std::uint64_t n) {
    auto watch = watch_;
    const auto reached = [n](std::uint64_t value) { return value >= n; };
    co_await watch.wait_for(reached);
  }

private:
  using Cell = std::pair<zarnet_platform::async::WatchWriter<std::uint64_t>, zarnet_platform::async::Watch<std::uint64_t>>;
  explicit Count(Cell cell) : writer_(std::move(cell.first)), watch_(std::move(cell.second)) {}

  zarnet_platform::async::WatchWriter<std::uint64_t> writer_;
  zarnet_platform::async::Watch<std::uint64_t> watch_;
};

// One per session, shared by everything that works on it.
struct Shared {
  template <class... Parts>
  explicit Shared(std::filesystem::path root, Parts&&... parts)
      : root(std::move(root)), state(std::forward<Parts>(parts)...) {}

  std::filesystem::path root;  // the workspace: the host's working folder
  zarnet_platform::async::Mutex lock;
  State state;
  Notify notify;
  // What a prompt turn keeps in step with (acp_turn.hpp): the agent's updates that the
  // update pump has handled, and the prompts sent and answered.
  Count updates_taken;
  Count prompts_sent;
  Count prompts_answered;
  // The tools offered over MCP: the agent's own unless a test brings a set of its own.
  zarnet_agent::session::Toolbox tools = zarnet_agent::session::Toolbox::agent_tools();

  // The session's tool list, as the built-in agent would be offered it here.
  boost::asio::awaitable<std::vector<zarnet_agent::model::ToolSpec>> tool_specs();
  // Runs one tool under the lock, held for the whole call; the MCP result object
  // (its text content and whether it failed). A waiting line the tool set becomes the
  // state's `waiting`, and wakes one waiter once the lock is released.
  boost::asio::awaitable<nlohmann::json> call_tool(std::string name, nlohmann::json arguments);
};

// The checkpoint of the state; the caller holds the lock.
api::SessionCheckpoint checkpoint_of(const State& state);
// Saves the checkpoint of the state; the caller holds the lock.
Task<void> save_locked(State& state);
// The card's life-cycle line, with the reported cost when there is one; takes the lock.
Task<void> lifecycle(Shared& shared, zarnet::agent::v1::ActivityStatus status, std::string text);

// The first 12 words, "…" after them when there are more.
std::string first_words(std::string_view text);
// The reply with the persona's signature under it, unless it ends with it already.
std::string signed_text(const Persona& persona, std::string_view text);

// Takes up a checkpoint; whether the first turn starts at once. The caller holds the lock.
Task<bool> resume(State& state, const api::SessionCheckpoint& checkpoint);

// The live phase: the agent's start-up and the loop of turns, to its ending.
struct LiveStart {
  std::string instructions;  // the instructions section for the agent's system prompt
  std::optional<api::ModelEndpoint> model;
  std::shared_ptr<Shared> shared;
  api::SessionAssignment assignment;
  api::SessionLaunch launch;
  Persona persona;
  HaltSignal halt;
  bool start_now = false;  // a turn starts at once rather than after news
};
using Live = std::function<Task<Ending>(LiveStart)>;

// The live phase that the host runs when none is given.
Live default_live();

// Ends the session after the live phase's result.
Task<void> end(Shared& shared, std::expected<Ending, Error> result, Halt halt);

// The ACP-driven session with the given live phase.
Task<void> run_with(api::SessionLaunch launch, HaltSignal halt, Live live);

}  // namespace zarnet_agent_host::session
