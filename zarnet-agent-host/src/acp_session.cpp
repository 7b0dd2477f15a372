/*
 * Runs one agent session from its launch message to its last event. run_with checks the launch,
 * builds the signing identity, connection and Shared state, announces the start, takes up a
 * checkpoint if there is one, hands control to the live callback and passes the result to end. The
 * state, with its work log, token counts, card and place, sits behind one lock that the live part,
 * tool calls and end take in turn. Checkpoints carry that state from one run to another:
 * checkpoint_of writes what resume reads back. A tool call that has to wait leaves its text in the
 * state and signals it, which is how a turn learns to stop.
 */
#include "zarnet_agent_host/acp_session.hpp"

#include "session_support.hpp"

#include "zarnet_agent_host/session.hpp"

#include "zarnet_agent/context.hpp"
#include "zarnet_agent/tools.hpp"
#include "zarnet_agent/web.hpp"
#include "zarnet_client/client.hpp"
#include "zarnet_client/connection.hpp"
#include "zarnet_client/http.hpp"
#include "zarnet_client/identity.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_platform/utf8.hpp"
#include "zarnet_proto/event.hpp"
#include "zarnet_proto/keys.hpp"
#include "zarnet_proto/pb.hpp"

#include "zarnet/agent/v1/agent.pb.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <span>
#include <system_error>
#include <utility>

namespace zarnet_agent_host::session {
namespace {

namespace asio = boost::asio;
namespace agent_pb = zarnet::agent::v1;
namespace log = zarnet_platform::log;
using zarnet_agent::place::Place;

// Splits an agent's DID: run_with takes what stands before the first occurrence as the first DID
// of the identity.
constexpr std::string_view agent_marker = ":a:";
// Added by resume to the work log, which build_prompt puts before the agent, so that it does not
// blindly repeat steps it had already taken.
constexpr std::string_view cut_off = "your run was cut off: check what you had done before going on";

// The start and stop events: in the place's scope, in its thread when it has one.
template <class Body>
Task<void> announce(Place& place, const Body& body) {
  // Stays empty outside a thread, so the event then carries the channel alone.
  std::vector<zarnet_proto::event::Ref> refs;
  if (!place.thread_root().empty()) {
    auto& ref = refs.emplace_back();
    ref.set_kind(zarnet::event::v1::REF_KIND_THREAD_ROOT);
    ref.set_id(place.thread_root());
  }
  auto signed_event = place.identity().sign(zarnet_proto::event::full_name<Body>(), place.channel(), std::move(refs),
                                            zarnet_proto::pb::encode(body));
  if (!signed_event) co_return fail(signed_event);
  // Waits for the acknowledgement, so a publish that fails reaches the caller as an error of the
  // session.
  auto ack = co_await place.connection().publish(std::move(*signed_event));
  if (!ack) co_return fail(ack);
  co_return std::expected<void, Error>{};
}

// The owner named in the instructions: the owner's DID of the agent's profile.
Task<std::string> owner_of(Place& place) {
  std::vector<std::string> own;
  own.push_back(place.own());
  auto profiles = co_await place.people(std::move(own));
  if (!profiles) co_return fail(profiles);
  // A missing profile or an empty owner is no error: the literal text takes the place of the DID
  // in the instructions. Only a failed lookup fails the session.
  if (profiles->empty() || profiles->front().agent_owner.empty()) co_return std::string("Its owner");
  co_return profiles->front().agent_owner;
}

}  // namespace

// The counterpart of resume: a field added here has to be read back there, or it is lost when the
// session moves. Reads the state without locking, so the caller must hold the lock or be its sole
// user.
api::SessionCheckpoint checkpoint_of(const State& state) {
  api::SessionCheckpoint checkpoint;
  for (const auto& line : state.work) checkpoint.add_work(line);
  checkpoint.set_seen(state.seen);
  for (const auto& id : state.place.awaiting.approvals) checkpoint.add_approvals(id);
  for (const auto& id : state.place.awaiting.pushes) checkpoint.add_pushes(id);
  // No wait is written as an empty string, and resume turns an empty string back into no wait. A
  // wait with an empty text would therefore not survive the trip.
  checkpoint.set_waiting(state.waiting.value_or(""));
  if (const auto& id = state.card.lifecycle_id()) checkpoint.set_lifecycle(id->to_string());
  checkpoint.set_input_tokens(state.input_tokens);
  checkpoint.set_output_tokens(state.output_tokens);
  checkpoint.set_cached_tokens(state.cached_tokens);
  // If this is true in the checkpoint, resume treats the run as cut off in the middle and starts
  // it again at once.
  checkpoint.set_working(state.working);
  checkpoint.set_cost_micros(state.cost_micros);
  return checkpoint;
}

// Takes no lock itself: the caller holds it, as end does, so that the checkpoint is one consistent
// picture and nothing changes the state while the call is under way.
Task<void> save_locked(State& state) {
  api::SaveCheckpointRequest request;
  *request.mutable_checkpoint() = checkpoint_of(state);
  auto saved = co_await state.place.http().call(zarnet_client::http::op::save_checkpoint, request);
  if (!saved) co_return fail(saved);
  co_return std::expected<void, Error>{};
}

// Takes the session lock and keeps it until the card is shown, so the tokens and the cost belong
// to the same moment. Code that already holds the lock must use the card directly, as end does.
Task<void> lifecycle(Shared& shared, agent_pb::ActivityStatus status, std::string text) {
  auto held = co_await shared.lock.lock();
  State& state = shared.state;
  auto done = co_await state.card.lifecycle_with_cost(
      state.place, status, std::move(text), static_cast<std::uint64_t>(state.input_tokens),
      static_cast<std::uint64_t>(state.output_tokens), static_cast<std::uint64_t>(state.cached_tokens), cost_of(state));
  if (!done) co_return fail(done);
  co_return std::expected<void, Error>{};
}

std::string first_words(std::string_view text) { return zarnet_agent::session::first_words(text); }

std::string signed_text(const Persona& persona, std::string_view text) {
  return zarnet_agent::session::signed_text(persona.signature(), text);
}

// Fills the state from the checkpoint and answers whether the agent should start now. That is true
// if the run was cut off, or if somebody else's message in the thread calls this agent; otherwise
// the session waits. The caller holds the lock.
Task<bool> resume(State& state, const api::SessionCheckpoint& checkpoint) {
  state.work.assign(checkpoint.work().begin(), checkpoint.work().end());
  state.seen = checkpoint.seen();
  state.input_tokens = checkpoint.input_tokens();
  state.output_tokens = checkpoint.output_tokens();
  state.cached_tokens = checkpoint.cached_tokens();
  state.cost_micros = checkpoint.cost_micros();
  if (!checkpoint.waiting().empty()) {
    state.waiting = checkpoint.waiting();
  } else {
    state.waiting.reset();
  }
  state.place.awaiting.approvals.assign(checkpoint.approvals().begin(), checkpoint.approvals().end());
  state.place.awaiting.pushes.assign(checkpoint.pushes().begin(), checkpoint.pushes().end());
  // Without an id the card keeps the lifecycle it was made with.
  if (!checkpoint.lifecycle().empty()) state.card.resume_lifecycle(checkpoint.lifecycle());
  if (checkpoint.working()) {
    state.work.emplace_back(cut_off);
    co_return true;
  }
  // The clamp comes before the cast because a negative number would wrap: -1 would become
  // 18446744073709551615 and no message could lie beyond it. With seen at 42 the thread is asked
  // for from 42. The mark is not raised here; build_prompt does that when it reads the messages.
  auto messages = co_await state.place.thread(static_cast<std::uint64_t>(std::max<std::int64_t>(state.seen, 0)));
  if (!messages) co_return fail(messages);
  for (auto& said : *messages) {
    // The agent's own messages must not wake it, even if they mention it.
    if (said.author == state.place.own()) continue;
    auto calls = co_await state.place.calls_me(said.author, said.mentions, said.mention_agents);
    if (!calls) co_return fail(calls);
    if (*calls) co_return true;
  }
  co_return false;
}

// Closes the session under one lock, in one of three ways. A suspended one that was done or halted
// is saved and leaves quietly, with no final card and no stop event. A paused one is saved and its
// card shows pending, again with no stop event, since it is to go on later. Anything else gets a
// last card and then SessionStopped.
Task<void> end(Shared& shared, std::expected<Ending, Error> result, Halt halt) {
  auto held = co_await shared.lock.lock();
  State& state = shared.state;
  // An error carries no Ending, so failed stands until a result replaces it.
  Ending ending = Ending::failed;
  if (result) {
    ending = *result;
  } else {
    log::warn(session_log_target, "the session failed", {{"session", state.session}, {"error", result.error().message()}});
  }
  // A suspended session resumes elsewhere from its latest state, however it ended.
  if (halt == Halt::suspend) {
    // Saved before the ending is looked at, so a failed or limited run keeps its state too,
    // although it goes on to the final card below. If saving fails, the function returns here and
    // shows nothing.
    if (auto saved = co_await save_locked(state); !saved) co_return saved;
    if (ending == Ending::done || ending == Ending::halted) {
      log::info(session_log_target, "session suspended", {{"session", state.session}, {"working", state.working}});
      co_return std::expected<void, Error>{};
    }
  }
  const auto input = static_cast<std::uint64_t>(state.input_tokens);
  const auto output = static_cast<std::uint64_t>(state.output_tokens);
  const auto cached = static_cast<std::uint64_t>(state.cached_tokens);
  if (ending == Ending::paused) {
    std::string text(zarnet_platform::utf8::trim(fmt::format("{} Paused until then.", state.waiting.value_or(""))));
    // A suspended session was already saved above, so this avoids a second call.
    if (halt != Halt::suspend) {
      if (auto saved = co_await save_locked(state); !saved) co_return saved;
    }
    auto shown = co_await state.card.lifecycle_with_cost(state.place, agent_pb::ACTIVITY_STATUS_PENDING,
                                                         std::move(text), input, output, cached, cost_of(state));
    if (!shown) co_return fail(shown);
    log::info(session_log_target, "session paused", {{"session", state.session}});
    co_return std::expected<void, Error>{};
  }
  // The run itself only knows that it was halted; the halt signal tells why. A run halted by the
  // limit is thus reported as a limit and not as "Stopped."
  if (ending == Ending::halted && halt == Halt::limit) ending = Ending::limit;
  std::string text = "Done.";
  auto status = agent_pb::ACTIVITY_STATUS_DONE;
  // Only failed changes the status: a halted or limited session still counts as done on its card
  // and differs in the text. Paused has already returned and is listed to complete the switch.
  switch (ending) {
    case Ending::halted: text = "Stopped."; break;
    case Ending::limit: text = "I reached a limit and stopped."; break;
    case Ending::failed:
      text = "Something went wrong; I stopped.";
      status = agent_pb::ACTIVITY_STATUS_FAILED;
      break;
    case Ending::done:
    case Ending::paused: break;
  }
  auto shown = co_await state.card.lifecycle_with_cost(state.place, status, std::move(text), input, output, cached,
                                                       cost_of(state));
  if (!shown) co_return fail(shown);
  agent_pb::SessionStopped stopped;
  stopped.set_session(state.session);
  // The cast converts by number, so the values of Ending must stay in step with those of
  // SessionStopReason; reordering either would publish a wrong reason.
  stopped.set_reason(static_cast<agent_pb::SessionStopReason>(ending));
  co_return co_await announce(state.place, stopped);
}

// The web and code parts of the place decide which tools are offered, so run_with sets both before
// it hands the session on.
asio::awaitable<std::vector<zarnet_agent::model::ToolSpec>> Shared::tool_specs() {
  auto held = co_await lock.lock();
  co_return tools.specs(state.place.web != nullptr, state.place.code);
}

// Runs one tool under the session lock, so calls take turns and the card, checkpoint and prompt
// never see a half-done one. A tool that fails still enters the work log and comes back as normal
// content with isError set.
asio::awaitable<nlohmann::json> Shared::call_tool(std::string name, nlohmann::json arguments) {
  auto held = co_await lock.lock();
  auto op = tools.run(std::move(name), state.place, std::move(arguments), false);
  auto outcome = co_await std::move(op);
  state.work.push_back(outcome.activity);
  // The tool leaves its wait text on the place. It is moved to the state and cleared here, so that
  // the next call does not find it and report a wait again.
  const bool waits = state.place.wait_text.has_value();
  if (waits) {
    state.waiting = std::move(*state.place.wait_text);
    state.place.wait_text.reset();
  }
  // Unlocked before the signal because the turn it wakes takes this same lock to read the waiting
  // text. The text is already stored by then, so the woken turn finds it.
  held.unlock();
  if (waits) notify.notify();
  nlohmann::json text = {{"text", std::move(outcome.text)}, {"type", "text"}};
  co_return nlohmann::json{{"content", nlohmann::json::array({std::move(text)})}, {"isError", outcome.failed}};
}

// Until the session has been announced, an error simply returns, with no card or stop event. After
// that point errors are kept in result and go through end, so that others see the session finish.
// The launch must live through the whole coroutine, since the assignment and the secret are
// references into it.
Task<void> run_with(api::SessionLaunch launch, HaltSignal halt, Live live) {
  if (!launch.has_assignment()) co_return std::unexpected(Error::tool("the launch has no assignment"));
  if (!launch.has_started()) co_return std::unexpected(Error::tool("the launch has no sign-in"));
  const std::string& secret = launch.key_secret();
  auto key = zarnet_proto::keys::SigningKey::from_secret_bytes(
      zarnet_proto::keys::Algorithm::Ed25519,
      std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  if (!key) co_return fail(key);
  std::error_code ec;
  auto root = std::filesystem::current_path(ec);
  if (ec) co_return std::unexpected(Error::io(ec.message()));

  auto executor = co_await asio::this_coro::executor;
  const api::SessionAssignment& assignment = launch.assignment();
  std::optional<std::string> proxy;
  // An empty proxy means none: no web part is made, and the code part is given an empty optional.
  if (!launch.web_proxy().empty()) proxy = launch.web_proxy();
  std::optional<zarnet_agent::code::Code> code;
  if (assignment.shell()) {
    std::optional<zarnet_agent::code::Git> git;
    // Git needs both the assignment's permission and a relay, and it exists only within the shell
    // part. Without one of them the workspace is made without git.
    if (assignment.git() && !launch.git_relay().empty()) {
      git = zarnet_agent::code::Git{.relay = launch.git_relay(),
                                    .remotes = {assignment.git_remotes().begin(), assignment.git_remotes().end()}};
    }
    auto made = zarnet_agent::code::Code::make(executor, root, proxy, std::move(git), assignment.agent(),
                                               assignment.name());
    if (!made) co_return fail(made);
    code.emplace(std::move(*made));
  }
  std::shared_ptr<zarnet_agent::web::Web> web;
  if (proxy) {
    auto made = zarnet_agent::web::Web::make(executor, *proxy);
    if (!made) co_return fail(made);
    web = std::move(*made);
  }

  const std::string& did = assignment.agent();
  // For "did:x:bob:a:helper" the marker is found at 9, so the identity gets "did:x:bob" and the
  // full DID. A DID without the marker ends the launch.
  const auto marker = did.find(agent_marker);
  if (marker == std::string::npos) co_return std::unexpected(Error(zarnet_agent::Error::agent(did)));
  zarnet_client::Identity identity(std::move(*key), did.substr(0, marker), did, launch.started().key_id());
  // The identity is used to connect before it is moved into Shared below; the order cannot be
  // turned round.
  auto connected = co_await zarnet_client::connection::Connection::connect(
      zarnet_client::ws_url(launch.server()), launch.started().session_token(), identity);
  if (!connected) co_return fail(connected);
  auto http = zarnet_client::http::Http(executor, launch.server()).with_session(launch.started().session_token());
  auto card = zarnet_agent::card::Card::of_session(assignment.session(),
                                                   assignment.has_model() ? &assignment.model() : nullptr);
  auto shared = std::make_shared<Shared>(root, std::move(http), std::move(*connected), std::move(identity),
                                         assignment.channel(), assignment.thread_root(), std::move(card),
                                         assignment.session());
  // Nobody else holds the session yet: no lock until it is handed on.
  Place& place = shared->state.place;
  place.code = std::move(code);
  place.web = std::move(web);

  auto conversation = co_await place.conversation();
  if (!conversation) co_return fail(conversation);
  place.direct = conversation->kind == zarnet_agent::place::direct_kind;
  if (auto flow = co_await place.check_flow(); !flow) co_return fail(flow);
  auto owner = co_await owner_of(place);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  const Persona persona = assignment.persona();
  std::string instructions = zarnet_agent::context::who(assignment.name(), *owner, assignment.instructions(), persona);

  // A checkpoint means the session was announced in an earlier run, so the start event is sent
  // only for a fresh one.
  if (!assignment.has_checkpoint()) {
    agent_pb::SessionStarted started;
    started.set_session(assignment.session());
    started.set_requested_by(assignment.requested_by());
    if (auto r = co_await announce(place, started); !r) co_return r;
  }

  // From here on the session exists for others: a failure ends it with its last card.
  std::expected<Ending, Error> result = Ending::done;
  bool start_now = true;
  if (assignment.has_checkpoint()) {
    // The block ends the lock's scope: the reply below and end each lock again and would wait on a
    // lock still held here.
    auto held = co_await shared->lock.lock();
    auto resumed = co_await resume(shared->state, assignment.checkpoint());
    if (resumed) {
      // False after a resume with nothing new to answer; a fresh session keeps true.
      start_now = *resumed;
    } else {
      result = std::unexpected(std::move(resumed.error()));
    }
  }
  // Over budget, the agent is never started: it says why and ends with a limit, or with the error
  // if the reply fails. A failed resume skips both branches and goes straight to end.
  if (result && !assignment.over_budget().empty()) {
    auto held = co_await shared->lock.lock();
    auto replied =
        co_await shared->state.place.reply(fmt::format("I cannot work on this now: {}.", assignment.over_budget()));
    result = Ending::limit;
    if (!replied) result = std::unexpected(Error(std::move(replied.error())));
  } else if (result) {
    LiveStart start{.instructions = std::move(instructions),
                    .model = assignment.has_model() ? std::optional(assignment.model()) : std::nullopt,
                    .shared = shared,
                    .assignment = assignment,
                    .launch = launch,
                    .persona = persona,
                    .halt = halt,
                    .start_now = start_now};
    auto op = live(std::move(start));
    result = co_await std::move(op);
  }
  // The halt is read only now, after the run is over, so that end acts on its latest value.
  co_return co_await end(*shared, std::move(result), halt.get());
}

}  // namespace zarnet_agent_host::session
